/*
 * Keeps a stream's whole content in one heap block that grows as it is written. Reads, writes and
 * seeks share one position; writes and seeks from the end call reserve before growContentTo, so
 * that storage exists before it is zeroed or filled. Length stays within capacity, while position
 * may lie past length but not past capacity.
 */
#include "velquin/cIO_memoryAlloc.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cIO_held.h"
#include "cIO_seekTarget.h"

namespace {

struct cIO_memoryAlloc {
  cIO_s io;
  uint64_t capacity;
  uint64_t length;  // highest position ever written
  uint64_t position;
  unsigned char* storage;
};

// The cast relies on io being the first member, so that both pointers hold the same address.
cIO_memoryAlloc* self(cIO_s* stream) { return reinterpret_cast<cIO_memoryAlloc*>(stream); }
const cIO_memoryAlloc* self(const cIO_s* stream) {
  return reinterpret_cast<const cIO_memoryAlloc*>(stream);
}

// Doubling keeps the number of reallocations logarithmic in the content size.
// Capacities are powers of two, so a target below 2^63 never overflows them.
bool reserve(cIO_memoryAlloc* memory, uint64_t needed) {
  if (needed <= memory->capacity) return true;
  if (needed > static_cast<uint64_t>(INT64_MAX)) return false;
  uint64_t capacity = memory->capacity;
  while (capacity < needed) capacity = capacity == 0 ? 2 : capacity * 2;
  void* grown = std::realloc(memory->storage, capacity);
  if (!grown) return false;
  memory->storage = static_cast<unsigned char*>(grown);
  memory->capacity = capacity;
  return true;
}

// A gap left by seeking beyond the content is zeroed rather than exposing
// whatever the allocator handed out.
void growContentTo(cIO_memoryAlloc* memory, uint64_t end) {
  if (end <= memory->length) return;
  std::memset(memory->storage + memory->length, 0, end - memory->length);
  memory->length = end;
}

int64_t memory_read(cIO_s* stream, void* buffer, uint64_t length) {
  cIO_memoryAlloc* memory = self(stream);
  return velquin_io::readHeld(memory->storage, memory->length, &memory->position, buffer, length);
}

int64_t memory_write(cIO_s* stream, const void* data, uint64_t length) {
  cIO_memoryAlloc* memory = self(stream);
  // Position stays within INT64_MAX, so the subtraction cannot wrap, and end remains a value that
  // tell can return.
  if (length > static_cast<uint64_t>(INT64_MAX) - memory->position) return -1;
  const uint64_t end = memory->position + length;
  if (!reserve(memory, end)) return -1;
  // A seek into spare capacity can leave position past length: with length 5, capacity 8 and
  // position 7, bytes 5 and 6 are zeroed. This has to run before length is raised below, or the
  // gap would be skipped.
  growContentTo(memory, memory->position);
  if (length > 0) std::memcpy(memory->storage + memory->position, data, length);
  memory->position = end;
  if (end > memory->length) memory->length = end;
  return static_cast<int64_t>(length);
}

int64_t memory_tell(const cIO_s* stream) { return static_cast<int64_t>(self(stream)->position); }

int64_t memory_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  cIO_memoryAlloc* memory = self(stream);
  uint64_t end = 0;
  if (!velquin_io::seekTarget(memory->position, memory->length, offset, origin, &end)) return -1;
  if (origin == cIO_seekDirection_end && end > memory->length) {
    // Seeking beyond the end from the end means "make the content this long".
    if (!reserve(memory, end)) return -1;
    growContentTo(memory, end);
  }
  // Other seeks do not allocate: with length 5 and capacity 8, a seek from the start to 8 succeeds
  // and one to 9 fails, leaving position as it was.
  if (end > memory->capacity) return -1;
  memory->position = end;
  return static_cast<int64_t>(end);
}

int memory_close(cIO_s* stream) {
  if (!stream) return -1;
  cIO_memoryAlloc* memory = self(stream);
  std::free(memory->storage);
  delete memory;
  return 0;
}

const cIO_vtable_t kMemoryTable = {memory_read, memory_write, memory_tell, memory_seek,
                                   memory_close};

}  // namespace

// The pointer holds until a write or seek reallocates the block, or the stream is closed.
const unsigned char* velquin_io::memoryAllocBytes(const cIO_s* stream, uint64_t* size) {
  if (stream->vtable != &kMemoryTable) return nullptr;
  *size = self(stream)->length;
  return self(stream)->storage;
}

extern "C" cIO_s* cIO_memoryAlloc_ctor(void) {
  cIO_memoryAlloc* memory = new (std::nothrow) cIO_memoryAlloc{{&kMemoryTable}, 0, 0, 0, nullptr};
  return memory ? &memory->io : nullptr;
}
