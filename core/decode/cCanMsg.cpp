#include <cstddef>
#include <cstring>
#include <type_traits>

#include "velquin/cBusMsg.h"

namespace {

// Consumers read the common header through any member of cBusMsg_s, which is
// only sound while the three records share its exact layout.
template <typename Record>
constexpr bool sharesCommonHeader() {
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

template <typename Record>
int compareTimestamps(const Record* lhs, const Record* rhs) {
  const double a = lhs->timestamp;
  const double b = rhs->timestamp;
  if (b > a) return -1;
  return a > b ? 1 : 0;
}

}  // namespace

extern "C" {

int cCanMsg_cmp(const cCanMsg* lhs, const cCanMsg* rhs) { return compareTimestamps(lhs, rhs); }

int cCanErrorMsg_cmp(const cCanErrorMsg* lhs, const cCanErrorMsg* rhs) {
  return compareTimestamps(lhs, rhs);
}

void cCanMsg_clone(const cCanMsg* source, cCanMsg* destination) {
  if (source == nullptr || destination == nullptr) return;
  destination->timestamp = source->timestamp;
  destination->id = source->id;
  // The length is trusted by every consumer of the copy: never let it exceed
  // the array, whatever the source claims.
  uint64_t length = source->dataLength;
  if (length > cCanMsg_maxDataLength) length = cCanMsg_maxDataLength;
  destination->dataLength = length;
  destination->ide = source->ide;
  destination->dir = source->dir;
  destination->edl = source->edl;
  destination->esi = source->esi;
  destination->brs = source->brs;
  destination->remote = source->remote;
  destination->busChannel = source->busChannel;
  destination->dlc = source->dlc;
  std::memmove(destination->dataBytes, source->dataBytes, length);
  destination->data = destination->dataBytes;
}

void cCanErrorMsg_clone(const cCanErrorMsg* source, cCanErrorMsg* destination) {
  if (source == nullptr || destination == nullptr) return;
  destination->timestamp = source->timestamp;
  destination->id = source->id;
  destination->busChannel = source->busChannel;
  destination->errorType = source->errorType;
  destination->data = nullptr;
  destination->dataLength = 0;
}

uint8_t cCanMsg_dlcToNob(uint8_t dlc) {
  static const uint8_t kBytesForDlc[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  return kBytesForDlc[dlc & 0x0F];
}

uint32_t cCANMsg_toGenericId(bool ide, uint32_t id) {
  return ide ? (id | 0x80000000u) : (id & 0x7FFu);
}

}  // extern "C"
