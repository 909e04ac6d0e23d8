#include <cstdlib>
#include <cstring>
#include <new>

#include "cIO_held.h"
#include "velquin/cIO_buffer.h"

namespace {

struct cIO_readBuffer {
  cIO_s io;
  uint64_t capacity;
  uint64_t fill;          // valid bytes in the buffer
  uint64_t index;         // next byte to deliver, 0 <= index <= fill
  uint64_t windowStart;   // inner position of buffer byte 0
  uint64_t readAhead;     // what the next refill asks for at least, at most capacity
  unsigned char* buffer;  // the caller's memory or the storage behind this record
  cIO_s* inner;
  bool ownsInner;
};

cIO_readBuffer* self(cIO_s* stream) { return reinterpret_cast<cIO_readBuffer*>(stream); }
const cIO_readBuffer* self(const cIO_s* stream) {
  return reinterpret_cast<const cIO_readBuffer*>(stream);
}

uint64_t position(const cIO_readBuffer* reader) { return reader->windowStart + reader->index; }

// A refill after a jump asks the inner stream for what the read wants, or a
// few dozen bytes; reading on from there doubles what each refill asks for,
// up to the capacity. Loading the block tree jumps from block to block, a
// few hundred bytes each, back and forth over the file: a window of the full
// capacity at every jump copied thousands of times the file's size, and any
// window much larger than a block mostly holds bytes the next jump leaves.
// A sequential read soon asks for the full capacity again.
constexpr uint64_t kLeastReadAhead = 64;

uint64_t atMostCapacity(const cIO_readBuffer* reader, uint64_t length) {
  return length < reader->capacity ? length : reader->capacity;
}

// Loads the window that starts at target with at least `wanted` bytes (as
// many as the capacity takes); false (window unchanged) when the inner
// stream delivers nothing there.
bool refill(cIO_readBuffer* reader, uint64_t target, uint64_t wanted) {
  const uint64_t ask =
      atMostCapacity(reader, wanted > reader->readAhead ? wanted : reader->readAhead);
  const int64_t got = cIO_read(reader->inner, reader->buffer, ask);
  if (got <= 0) return false;
  reader->windowStart = target;
  reader->fill = static_cast<uint64_t>(got);
  reader->index = 0;
  const uint64_t doubled = 2 * reader->fill;
  reader->readAhead = atMostCapacity(reader, doubled > kLeastReadAhead ? doubled : kLeastReadAhead);
  return true;
}

int64_t buffer_read(cIO_s* stream, void* destination, uint64_t length) {
  cIO_readBuffer* reader = self(stream);
  unsigned char* out = static_cast<unsigned char*>(destination);
  const uint64_t wanted = length < static_cast<uint64_t>(INT64_MAX) ? length : INT64_MAX;
  uint64_t delivered = 0;
  while (delivered < wanted) {
    if (reader->index == reader->fill) {
      // A sequential inner stream cannot seek but is already there, so the
      // seek's result does not decide anything.
      const uint64_t target = position(reader);
      cIO_seek(reader->inner, static_cast<int64_t>(target), cIO_seekDirection_start);
      if (!refill(reader, target, wanted - delivered)) break;
    }
    const uint64_t unread = reader->fill - reader->index;
    const uint64_t count = unread < wanted - delivered ? unread : wanted - delivered;
    std::memcpy(out + delivered, reader->buffer + reader->index, count);
    reader->index += count;
    delivered += count;
  }
  return static_cast<int64_t>(delivered);
}

int64_t buffer_tell(const cIO_s* stream) { return static_cast<int64_t>(position(self(stream))); }

int64_t buffer_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  cIO_readBuffer* reader = self(stream);
  int64_t target = 0;
  switch (origin) {
    case cIO_seekDirection_start:
      target = offset;
      break;
    case cIO_seekDirection_current:
      if (__builtin_add_overflow(static_cast<int64_t>(position(reader)), offset, &target)) {
        return -1;
      }
      break;
    case cIO_seekDirection_end:
      cIO_seek(reader->inner, offset, cIO_seekDirection_end);
      target = cIO_tell(reader->inner);
      break;
    default:
      return -1;
  }
  if (target < 0) return -1;
  const uint64_t wanted = static_cast<uint64_t>(target);
  if (wanted >= reader->windowStart && wanted - reader->windowStart <= reader->fill) {
    reader->index = wanted - reader->windowStart;
    return target;
  }
  if (cIO_seek(reader->inner, target, cIO_seekDirection_start) != target) {
    return static_cast<int64_t>(position(reader));
  }
  // The next read fills the window there, with what it asks for.
  reader->windowStart = wanted;
  reader->fill = 0;
  reader->index = 0;
  reader->readAhead = kLeastReadAhead;
  return target;
}

// The inner stream is gone once its close ran, whatever it returned, so the
// buffer goes with it; keeping it would only invite a second close.
int buffer_close(cIO_s* stream) {
  if (!stream) return -1;
  cIO_readBuffer* reader = self(stream);
  const int result = reader->ownsInner ? cIO_close(reader->inner) : 0;
  reader->~cIO_readBuffer();
  std::free(reader);
  return result;
}

const cIO_vtable_t kBufferTable = {buffer_read, nullptr, buffer_tell, buffer_seek, buffer_close};

}  // namespace

const cIO_s* velquin_io::bufferInner(const cIO_s* stream) {
  return stream->vtable == &kBufferTable ? self(stream)->inner : nullptr;
}

extern "C" {

cIO_s* cIO_buffer_ctor(cIO_s* inner, bool ownsInner, void* buffer, uint64_t size) {
  if (!inner || size == 0) return nullptr;
  uint64_t capacity = size;
  uint64_t storage = 0;
  if (!buffer) {
    if (size > UINT64_MAX - 7) return nullptr;
    capacity = (size + 7) & ~uint64_t{7};
    storage = capacity;
  }
  if (storage > SIZE_MAX - sizeof(cIO_readBuffer)) return nullptr;
  void* memory = std::calloc(1, sizeof(cIO_readBuffer) + storage);
  if (!memory) return nullptr;
  cIO_readBuffer* reader = new (memory) cIO_readBuffer{};
  reader->io.vtable = &kBufferTable;
  reader->capacity = capacity;
  // A stream is read from its start on, as a rule.
  reader->readAhead = capacity;
  reader->buffer =
      buffer ? static_cast<unsigned char*>(buffer) : reinterpret_cast<unsigned char*>(reader + 1);
  reader->inner = inner;
  reader->ownsInner = ownsInner;
  return &reader->io;
}

cIO_s* cIO_bufferAlloc_ctor(cIO_s* inner, bool ownsInner, uint64_t size) {
  return cIO_buffer_ctor(inner, ownsInner, nullptr, size);
}

}  // extern "C"
