/*
 * Forwards each stream operation to the stream's function table and builds the position, size and
 * copy helpers on those calls. An operation the table leaves null gives -2, except close, which
 * gives 0. Reads made through here also add to a per-thread byte total.
 */
#include "velquin/cIO.h"

#include <cstdint>

#include "cIO_held.h"

namespace {

// Per thread, so that counting costs no shared cache line: a reader opens
// and walks a file on one thread.
thread_local uint64_t t_bytesRead = 0;

}  // namespace

extern "C" {

int64_t cIO_read(cIO_s* stream, void* buffer, uint64_t length) {
  const int64_t got = stream->vtable->read ? stream->vtable->read(stream, buffer, length) : -2;
  // Only real counts are added: a result of -2, cast to unsigned, would lower the total by 2.
  if (got > 0) t_bytesRead += static_cast<uint64_t>(got);
  return got;
}

// The total is never reset, so measure a stretch of work as the difference between two calls on
// one thread.
uint64_t cIO_bytesReadOnThisThread(void) { return t_bytesRead; }

int64_t cIO_write(cIO_s* stream, const void* data, uint64_t length) {
  return stream->vtable->write ? stream->vtable->write(stream, data, length) : -2;
}

int64_t cIO_tell(const cIO_s* stream) {
  return stream->vtable->tell ? stream->vtable->tell(stream) : -2;
}

int64_t cIO_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  return stream->vtable->seek ? stream->vtable->seek(stream, offset, origin) : -2;
}

int cIO_close(cIO_s* stream) {
  if (!stream || !stream->vtable->close) return 0;
  return stream->vtable->close(stream);
}

bool cIO_pushLocation(const cIO_s* stream, uint64_t* location) {
  if (!stream || !location) return false;
  *location = static_cast<uint64_t>(cIO_tell(stream));
  return true;
}

bool cIO_popLocation(cIO_s* stream, const uint64_t* location) {
  if (!stream || !location) return false;
  const int64_t target = static_cast<int64_t>(*location);
  return cIO_seek(stream, target, cIO_seekDirection_start) == target;
}

int64_t cIO_getSize(cIO_s* stream) {
  if (!stream) return -1;
  uint64_t saved = 0;
  if (!cIO_pushLocation(stream, &saved)) return -1;
  // The size is the position reached at the end, so the stream moves and must be put back
  // afterwards.
  cIO_seek(stream, 0, cIO_seekDirection_end);
  const int64_t size = cIO_tell(stream);
  cIO_popLocation(stream, &saved);
  return size;
}

int64_t cIO_getSizeNow(cIO_s* stream) {
  if (!stream) return -1;
  // A mapped stream's end stays where it was at opening: if the file grew from 100 to 150 bytes,
  // this gives 150 but cIO_getSize 100.
  const int64_t mapped = velquin_io::mappedFileSizeNow(stream);
  return mapped >= 0 ? mapped : cIO_getSize(stream);
}

void cIO_cat(cIO_s* source, cIO_s* destination) {
  if (!source || !destination) return;
  unsigned char chunk[4096];
  // Copying starts at the source's current position and stops at the first result of 0 or below.
  for (int64_t got = cIO_read(source, chunk, sizeof chunk); got > 0;
       got = cIO_read(source, chunk, sizeof chunk)) {
    cIO_write(destination, chunk, static_cast<uint64_t>(got));
  }
}

}  // extern "C"
