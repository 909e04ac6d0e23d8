#ifndef VELQUIN_DECODE_BUSMSGCOPY_H
#define VELQUIN_DECODE_BUSMSGCOPY_H

// What the message records with a payload (CAN and LIN frames) do alike:
// their order, and copying the fields they share.

#include <cstdint>
#include <cstring>

namespace velquin {
namespace decode {

template <typename Record>
int compareTimestamps(const Record* lhs, const Record* rhs) {
  const double a = lhs->timestamp;
  const double b = rhs->timestamp;
  if (b > a) return -1;
  return a > b ? 1 : 0;
}

// Copies time stamp, id and payload; the copy's data points into the copy.
// The length is trusted by every consumer of the copy: never let it exceed
// the array, whatever the source claims.
template <typename Record>
void copyHeaderAndPayload(const Record& source, Record* destination) {
  destination->timestamp = source.timestamp;
  destination->id = source.id;
  uint64_t length = source.dataLength;
  if (length > sizeof destination->dataBytes) length = sizeof destination->dataBytes;
  destination->dataLength = length;
  std::memmove(destination->dataBytes, source.dataBytes, length);
  destination->data = destination->dataBytes;
}

}  // namespace decode
}  // namespace velquin

#endif
