#include <cstdio>
#include <new>

#include "cIO_held.h"
#include "velquin/cIO.h"

namespace {

enum class Direction { none, reading, writing };

struct cIO_file {
  cIO_s io;
  FILE* handle;
  // Follows every transfer and seek, so that the seek to the position where
  // the file already is (the serializer's usual case) needs no system call.
  int64_t cachedPosition;
  Direction lastDirection;
};

cIO_file* self(cIO_s* stream) { return reinterpret_cast<cIO_file*>(stream); }
const cIO_file* self(const cIO_s* stream) { return reinterpret_cast<const cIO_file*>(stream); }

// C requires a positioning call between reading and writing the same FILE;
// the seek shortcut may have skipped the caller's, so supply one here.
void turnTo(cIO_file* file, Direction direction) {
  if (file->lastDirection != Direction::none && file->lastDirection != direction) {
    fseeko(file->handle, 0, SEEK_CUR);
  }
  file->lastDirection = direction;
}

uint64_t clampLength(uint64_t length) {
  return length < static_cast<uint64_t>(INT64_MAX) ? length : INT64_MAX;
}

int64_t file_read(cIO_s* stream, void* buffer, uint64_t length) {
  cIO_file* file = self(stream);
  turnTo(file, Direction::reading);
  const size_t count = std::fread(buffer, 1, clampLength(length), file->handle);
  file->cachedPosition += static_cast<int64_t>(count);
  return static_cast<int64_t>(count);
}

int64_t file_write(cIO_s* stream, const void* data, uint64_t length) {
  cIO_file* file = self(stream);
  turnTo(file, Direction::writing);
  const size_t count = std::fwrite(data, 1, clampLength(length), file->handle);
  file->cachedPosition += static_cast<int64_t>(count);
  return static_cast<int64_t>(count);
}

int64_t file_tell(const cIO_s* stream) {
  const off_t position = ftello(self(stream)->handle);
  return position < 0 ? -1 : static_cast<int64_t>(position);
}

int64_t file_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  cIO_file* file = self(stream);
  if (origin != cIO_seekDirection_start && origin != cIO_seekDirection_current &&
      origin != cIO_seekDirection_end) {
    return -1;
  }
  if (origin == cIO_seekDirection_start && offset == file->cachedPosition) return offset;
  if (fseeko(file->handle, static_cast<off_t>(offset), static_cast<int>(origin)) != 0) return -1;
  file->lastDirection = Direction::none;
  file->cachedPosition = file_tell(stream);
  return file->cachedPosition;
}

// The FILE is gone after fclose whatever it reports, so the record goes too;
// the caller still learns of the failure from the result.
int file_close(cIO_s* stream) {
  cIO_file* file = self(stream);
  const int result = std::fclose(file->handle);
  delete file;
  return result;
}

const cIO_vtable_t vtable_r = {file_read, nullptr, file_tell, file_seek, file_close};
const cIO_vtable_t vtable_w = {nullptr, file_write, file_tell, file_seek, file_close};
const cIO_vtable_t vtable_rw = {file_read, file_write, file_tell, file_seek, file_close};

}  // namespace

extern "C" cIO_s* cIO_file_open(const char* path, int mode) {
  if (!path) return nullptr;
  // Mapped, a walk reads the file in place; a file that cannot be mapped is
  // read through the C library.
  if (mode == cIO_file_modeRead) {
    if (cIO_s* mapped = velquin_io::openMappedFile(path)) return mapped;
  }
  const cIO_vtable_t* table = nullptr;
  const char* platformMode = nullptr;
  switch (mode) {
    case cIO_file_modeRead:
      table = &vtable_r;
      platformMode = "rb";
      break;
    case cIO_file_modeWrite:
      table = &vtable_w;
      platformMode = "wb";
      break;
    case cIO_file_modeReadWrite:
      table = &vtable_rw;
      platformMode = "r+b";
      break;
    default:
      return nullptr;
  }
  cIO_file* file = new (std::nothrow) cIO_file{{table}, nullptr, 0, Direction::none};
  if (!file) return nullptr;
  file->handle = std::fopen(path, platformMode);
  if (!file->handle) {
    delete file;
    return nullptr;
  }
  return &file->io;
}
