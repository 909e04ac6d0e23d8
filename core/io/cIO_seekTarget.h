// Where a seek lands in a stream that owns its bytes (memory or spill file),
// and what a read copies from bytes held in memory.
#pragma once

#include <cstdint>
#include <cstring>

#include "velquin/cIO.h"

namespace velquin_io {

// False for an unknown origin, an overflow or a target before the start.
inline bool seekTarget(uint64_t position, uint64_t length, int64_t offset,
                       cIO_seekDirection_t origin, uint64_t* target) {
  int64_t base = 0;
  switch (origin) {
    case cIO_seekDirection_start:
      break;
    case cIO_seekDirection_current:
      base = static_cast<int64_t>(position);
      break;
    case cIO_seekDirection_end:
      base = static_cast<int64_t>(length);
      break;
    default:
      return false;
  }
  int64_t landing = 0;
  if (__builtin_add_overflow(base, offset, &landing) || landing < 0) return false;
  *target = static_cast<uint64_t>(landing);
  return true;
}

// Copies up to `wanted` bytes of `bytes` (`length` of them) from *position
// on and moves it; 0 at or past the end.
inline int64_t readHeld(const unsigned char* bytes, uint64_t length, uint64_t* position,
                        void* buffer, uint64_t wanted) {
  if (*position >= length) return 0;
  const uint64_t available = length - *position;
  const uint64_t count = wanted < available ? wanted : available;
  std::memcpy(buffer, bytes + *position, count);
  *position += count;
  return static_cast<int64_t>(count);
}

}  // namespace velquin_io
