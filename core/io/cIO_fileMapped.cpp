// A file opened for reading, mapped into memory: reads copy from the mapping
// without a system call, and cIO_view lends its bytes without any copy. The
// size is the file's size when it was opened; a file that another program
// shortens while it is mapped faults on the bytes it lost, as every mapped
// reader does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "cIO_held.h"
#include "cIO_seekTarget.h"

namespace {

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels refuse it and fault as before
#endif

// Bytes lent are mapped into the process ahead, a piece at a time: one
// system call maps a piece, where touching it page by page traps once
// every few pages. A piece lent is walked, as a rule, in full.
constexpr uint64_t kPieceBytes = 1 << 20;
// At most this much is lent at once, so that a walk maps the file a few
// pieces ahead of itself rather than all of a large file at its start.
constexpr uint64_t kLendBytes = 8 << 20;

struct cIO_fileMapped {
  cIO_s io;
  const unsigned char* bytes;
  uint64_t size;
  uint64_t position;
  // Held open with the mapping, as a stream read through the C library
  // holds its file: whoever counts the process's open files sees it.
  int descriptor;
  // Which pieces are mapped in already; null when there was no memory for
  // it, and pages are then mapped as they are touched.
  std::unique_ptr<std::atomic<bool>[]> mapped;
};

cIO_fileMapped* self(cIO_s* stream) { return reinterpret_cast<cIO_fileMapped*>(stream); }
const cIO_fileMapped* self(const cIO_s* stream) {
  return reinterpret_cast<const cIO_fileMapped*>(stream);
}

int64_t mapped_read(cIO_s* stream, void* buffer, uint64_t length) {
  cIO_fileMapped* file = self(stream);
  return velquin_io::readHeld(file->bytes, file->size, &file->position, buffer, length);
}

int64_t mapped_tell(const cIO_s* stream) { return static_cast<int64_t>(self(stream)->position); }

// Beyond the end, as in any file: reads there give nothing.
int64_t mapped_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  cIO_fileMapped* file = self(stream);
  uint64_t target = 0;
  if (!velquin_io::seekTarget(file->position, file->size, offset, origin, &target)) return -1;
  file->position = target;
  return static_cast<int64_t>(target);
}

int mapped_close(cIO_s* stream) {
  cIO_fileMapped* file = self(stream);
  const int unmapped = munmap(const_cast<unsigned char*>(file->bytes), file->size);
  const int closed = ::close(file->descriptor);
  delete file;
  return unmapped == 0 && closed == 0 ? 0 : -1;
}

const cIO_vtable_t kMappedTable = {mapped_read, nullptr, mapped_tell, mapped_seek, mapped_close};

// Maps in the pieces of [from, to) that are not yet, each run of them with
// one call. A refusal (an old kernel, a file shortened meanwhile) changes
// nothing: the pages are then mapped when touched.
void mapIn(const cIO_fileMapped* file, uint64_t from, uint64_t to) {
  if (!file->mapped) return;
  uint64_t piece = from / kPieceBytes;
  const uint64_t end = (to + kPieceBytes - 1) / kPieceBytes;
  while (piece < end) {
    if (file->mapped[piece].exchange(true, std::memory_order_relaxed)) {
      ++piece;
      continue;
    }
    uint64_t last = piece + 1;
    while (last < end && !file->mapped[last].exchange(true, std::memory_order_relaxed)) ++last;
    const uint64_t start = piece * kPieceBytes;
    const uint64_t length = std::min(last * kPieceBytes, file->size) - start;
    madvise(const_cast<unsigned char*>(file->bytes) + start, length, MADV_POPULATE_READ);
    piece = last;
  }
}

}  // namespace

namespace velquin_io {

cIO_s* openMappedFile(const char* path) {
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  struct stat status;
  void* bytes = MAP_FAILED;
  uint64_t size = 0;
  // Pipes, devices and empty files have nothing to map: the caller reads
  // them through the C library.
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    size = static_cast<uint64_t>(status.st_size);
    bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  }
  if (bytes == MAP_FAILED) {
    ::close(descriptor);
    return nullptr;
  }
  cIO_fileMapped* file = new (std::nothrow) cIO_fileMapped{
      {&kMappedTable}, static_cast<const unsigned char*>(bytes), size, 0, descriptor, nullptr};
  if (file) {
    file->mapped.reset(new (std::nothrow)
                           std::atomic<bool>[(size + kPieceBytes - 1) / kPieceBytes]());
  }
  if (!file) {
    munmap(bytes, size);
    ::close(descriptor);
    return nullptr;
  }
  return &file->io;
}

int64_t mappedFileSizeNow(const cIO_s* stream) {
  if (stream->vtable != &kMappedTable) return -1;
  struct stat status;
  if (fstat(self(stream)->descriptor, &status) != 0) return -1;
  return static_cast<int64_t>(status.st_size);
}

bool isMappedFile(const cIO_s* stream) { return stream->vtable == &kMappedTable; }

const unsigned char* mappedFileLend(const cIO_s* stream, uint64_t offset, uint64_t* available) {
  if (stream->vtable != &kMappedTable) return nullptr;
  const cIO_fileMapped* file = self(stream);
  *available = 0;
  if (offset >= file->size) return nullptr;
  *available = std::min(kLendBytes, file->size - offset);
  mapIn(file, offset, offset + *available);
  return file->bytes + offset;
}

}  // namespace velquin_io
