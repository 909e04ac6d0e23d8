/*
 * Lends a pointer to a stream's bytes when they already lie in memory, so that a caller can skip
 * the copying read. Read buffers are stepped through first; the stream behind them is then tried
 * as a mapped file and as either kind of memory stream, and null tells the caller to read instead.
 */
#include "velquin/cIO_view.h"

#include "cIO_held.h"

namespace {

const unsigned char* heldBytes(const cIO_s* stream, uint64_t* size) {
  if (const unsigned char* bytes = velquin_io::memoryViewBytes(stream, size)) return bytes;
  return velquin_io::memoryAllocBytes(stream, size);
}

}  // namespace

extern "C" const uint8_t* cIO_view(const cIO_s* stream, uint64_t offset, uint64_t* available) {
  if (available) *available = 0;
  if (!stream || !stream->vtable || !available) return nullptr;
  // A read-ahead buffer reads its inner stream at the same positions.
  while (const cIO_s* inner = velquin_io::bufferInner(stream)) stream = inner;
  if (const unsigned char* bytes = velquin_io::mappedFileLend(stream, offset, available)) {
    return bytes;
  }
  uint64_t size = 0;
  const unsigned char* bytes = heldBytes(stream, &size);
  // The end itself lends nothing: of 10 bytes, offset 9 lends one and offset 10 gives null.
  if (!bytes || offset >= size) return nullptr;
  *available = size - offset;
  return bytes + offset;
}

extern "C" bool cIO_holdsInMemory(const cIO_s* stream) {
  if (!stream || !stream->vtable) return false;
  while (const cIO_s* inner = velquin_io::bufferInner(stream)) stream = inner;
  uint64_t size = 0;
  return velquin_io::isMappedFile(stream) || heldBytes(stream, &size) != nullptr;
}
