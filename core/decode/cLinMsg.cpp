#include "velquin/cLinMsg.h"

#include <cstring>

extern "C" {

int cLinMsg_cmp(const cLinMsg* lhs, const cLinMsg* rhs) {
  const double a = lhs->timestamp;
  const double b = rhs->timestamp;
  if (b > a) return -1;
  return a > b ? 1 : 0;
}

void cLinMsg_clone(const cLinMsg* source, cLinMsg* destination) {
  if (source == nullptr || destination == nullptr) return;
  destination->timestamp = source->timestamp;
  destination->id = source->id;
  uint64_t length = source->dataLength;
  if (length > cLinMsg_maxDataLength) length = cLinMsg_maxDataLength;
  destination->dataLength = length;
  destination->dir = source->dir;
  destination->busChannel = source->busChannel;
  destination->receivedDataByteCount = source->receivedDataByteCount;
  std::memmove(destination->dataBytes, source->dataBytes, length);
  destination->data = destination->dataBytes;
}

uint32_t cLINMsg_toGenericId(uint32_t id) { return id & 0x7Fu; }

}  // extern "C"
