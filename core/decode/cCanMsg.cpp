/*
 * Orders and copies CAN frames and CAN error records, and converts their length codes and ids.
 * Frame copies go through the helper shared with LIN, which cuts the length to the payload array
 * and points data into the copy. The checks at the top stop the build if the message records drift
 * apart in layout.
 */
#include <cstddef>
#include <type_traits>

#include "decode/busMsgCopy.h"
#include "velquin/cBusMsg.h"

using velquin::decode::compareTimestamps;
using velquin::decode::copyHeaderAndPayload;

namespace {

// Consumers read the common header through any member of cBusMsg_s, which is
// only sound while the three records share its exact layout.
template <typename Record>
constexpr bool sharesCommonHeader() {
  // The layout test comes with the offsets because offsetof is fully defined just for
  // standard-layout types.
  return std::is_standard_layout<Record>::value && offsetof(Record, timestamp) == 0 &&
         offsetof(Record, id) == offsetof(cCanMsg, id) &&
         offsetof(Record, data) == offsetof(cCanMsg, data) &&
         offsetof(Record, dataLength) == offsetof(cCanMsg, dataLength) &&
         offsetof(Record, type) == offsetof(cCanMsg, type);
}
static_assert(sharesCommonHeader<cCanMsg>(), "cCanMsg header layout");
static_assert(sharesCommonHeader<cCanErrorMsg>(), "cCanErrorMsg header layout");
static_assert(sharesCommonHeader<cLinMsg>(), "cLinMsg header layout");
static_assert(sizeof(cMdfRecord_type) == 4, "the message type is stored as 32 bits");
static_assert(sizeof(cBusMsg_s) == sizeof(cCanMsg), "cCanMsg is the largest member");

}  // namespace

extern "C" {

// Neither pointer may be null. A NaN time stamp compares equal to everything, so it has no fixed
// place in a sort.
int cCanMsg_cmp(const cCanMsg* lhs, const cCanMsg* rhs) { return compareTimestamps(lhs, rhs); }

int cCanErrorMsg_cmp(const cCanErrorMsg* lhs, const cCanErrorMsg* rhs) {
  return compareTimestamps(lhs, rhs);
}

void cCanMsg_clone(const cCanMsg* source, cCanMsg* destination) {
  if (source == nullptr || destination == nullptr) return;
  copyHeaderAndPayload(*source, destination);
  destination->ide = source->ide;
  destination->dir = source->dir;
  destination->edl = source->edl;
  destination->esi = source->esi;
  destination->brs = source->brs;
  destination->remote = source->remote;
  destination->busChannel = source->busChannel;
  // Copied as it stands, not derived from dataLength, which the helper may have cut.
  destination->dlc = source->dlc;
}

void cCanErrorMsg_clone(const cCanErrorMsg* source, cCanErrorMsg* destination) {
  if (source == nullptr || destination == nullptr) return;
  destination->timestamp = source->timestamp;
  destination->id = source->id;
  destination->busChannel = source->busChannel;
  destination->errorType = source->errorType;
  // An error copy carries no payload, so pointer and length are cleared together.
  destination->data = nullptr;
  destination->dataLength = 0;
}

uint8_t cCanMsg_dlcToNob(uint8_t dlc) {
  static const uint8_t kBytesForDlc[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  // Codes up to 8 are the byte count itself; above that they step, so 9 gives 12 and 15 gives 64.
  // The mask keeps the index inside the table.
  return kBytesForDlc[dlc & 0x0F];
}

uint32_t cCANMsg_toGenericId(bool ide, uint32_t id) {
  // The top bit keeps the two id kinds apart: 0x123 becomes 0x80000123 when extended and stays
  // 0x123 when standard.
  return ide ? (id | 0x80000000u) : (id & 0x7FFu);
}

}  // extern "C"
