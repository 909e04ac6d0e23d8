/*
 * Orders LIN frames by time stamp, copies them through the helper shared with CAN, and reduces ids
 * to their low seven bits.
 */
#include "velquin/cLinMsg.h"

#include "decode/busMsgCopy.h"

using velquin::decode::compareTimestamps;
using velquin::decode::copyHeaderAndPayload;

extern "C" {

int cLinMsg_cmp(const cLinMsg* lhs, const cLinMsg* rhs) { return compareTimestamps(lhs, rhs); }

void cLinMsg_clone(const cLinMsg* source, cLinMsg* destination) {
  if (source == nullptr || destination == nullptr) return;
  // Points data at the copy's own bytes, so the copy does not depend on the source's lifetime.
  copyHeaderAndPayload(*source, destination);
  destination->dir = source->dir;
  destination->busChannel = source->busChannel;
  destination->receivedDataByteCount = source->receivedDataByteCount;
}

uint32_t cLINMsg_toGenericId(uint32_t id) { return id & 0x7Fu; }

}  // extern "C"
