#ifndef VELQUIN_FUZZ_MESSAGE_WALK_H
#define VELQUIN_FUZZ_MESSAGE_WALK_H
/* Walks every message of every data group of an open file through the
 * source's walkers and merge, as the binding does, and condenses what it
 * saw. */

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "fuzz_support.h"
#include "velquin/cBusMsg.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_DZ.h"
#include "velquin/cMdfBusMsgContainer.h"
#include "velquin/cMdfRecordBytes.h"
#include "velquin/cMdfSource.h"

namespace fuzz {

// Inflation is capped (kInflateBytes). The read-ahead piece size comes from
// the input, so that small pieces (and records crossing them) are reached
// without a separate target.
inline cMdfSourceLimits sourceLimitsFor(size_t inputSize) {
  cMdfSourceLimits limits;
  limits.unpack.maxUnpackedSize = kInflateBytes;
  if (inputSize % 3 != 0) limits.readAheadBytes = 1 + inputSize % 97;
  return limits;
}

class Digest {
 public:
  void add(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) value_ = (value_ ^ bytes[i]) * 1099511628211ull;
  }
  template <class T>
  void add(const T& value) {
    add(&value, sizeof value);
  }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 14695981039346656037ull;
};

template <class Msg>
void checkPayload(const Msg& message) {
  if (message.dataLength > sizeof message.dataBytes) fail("data length beyond the message array");
  if (message.data && message.data != message.dataBytes) fail("payload outside the message");
}

// The fields a decoded step of this type defines; the type itself stands in
// the top byte.
inline uint64_t messageDigest(cMdfRecord_type type, const cBusMsg_s& message) {
  Digest digest;
  digest.add(type);
  switch (type) {
    case cMdfRecord_type_CAN_DataFrame:
    case cMdfRecord_type_CAN_RemoteFrame: {
      const cCanMsg& can = message.can;
      checkPayload(can);
      digest.add(can.timestamp);
      digest.add(can.id);
      digest.add(can.dataLength);
      const bool flags[] = {can.ide, can.dir, can.edl, can.esi, can.brs, can.remote};
      digest.add(flags);
      digest.add(can.busChannel);
      digest.add(can.dlc);
      if (can.data) digest.add(can.data, static_cast<size_t>(can.dataLength));
      break;
    }
    case cMdfRecord_type_CAN_ErrorFrame:
      digest.add(message.canError.timestamp);
      digest.add(message.canError.busChannel);
      digest.add(message.canError.errorType);
      break;
    case cMdfRecord_type_LIN_Frame: {
      const cLinMsg& lin = message.lin;
      checkPayload(lin);
      digest.add(lin.timestamp);
      digest.add(lin.id);
      digest.add(lin.dataLength);
      digest.add(lin.dir);
      digest.add(lin.busChannel);
      digest.add(lin.receivedDataByteCount);
      if (lin.data) digest.add(lin.data, static_cast<size_t>(lin.dataLength));
      break;
    }
    default:
      break;
  }
  return (digest.value() >> 8) | static_cast<uint64_t>(type) << 56;
}

// One digest per step of one walk. Every step consumes at least one byte of
// the file, so a walk with more steps than the file has bytes is stuck.
inline std::vector<uint64_t> walkGroup(cMdfBlock_DG_t* group, size_t step_limit) {
  std::vector<uint64_t> steps;
  const cMdfSource::Walker container = cMdfSource::walker(group);
  if (!container) return steps;
  for (cMdfBusMsgContainer_iter step = cMdfBusMsgContainer_begin(container.get()); step.message;
       cMdfBusMsgContainer_next(&step)) {
    if (steps.size() >= step_limit) fail("walk does not end");
    steps.push_back(messageDigest(step.type, *step.message));
  }
  return steps;
}

// The bytes the group's compressed blocks state they inflate to: records
// there consume inflated bytes, not file bytes.
inline uint64_t inflatedBytes(const cMdfBlock_DG_t* group) {
  std::vector<const cMdfBlock_t*> parts;
  cMdfRecordBytes_parts(group->data.get(), &parts);
  uint64_t total = 0;
  for (const cMdfBlock_t* part : parts) {
    const auto* dz = cMdfBlock_t_to_cMdfBlock_DZ_t(part);
    if (dz) total += dz->originalLength;
  }
  return total;
}

// The steps of every data group, each group walked twice: a walk is a pure
// function of the file. A file that opened inflates no more than the targets
// allow, each block counted wherever a list names it.
inline std::vector<std::vector<uint64_t>> walkFile(cMdf* file, size_t file_limit) {
  std::vector<std::vector<uint64_t>> groups;
  cdeq_cMdfBlockP* data_groups = cMdf_getDataGroups(file);
  if (!data_groups) return groups;
  uint64_t inflated = 0;
  for (const cMdfBlockRef& ref : *data_groups) {
    cMdfBlock_DG_t* group = carc_cMdfBlock_to_cMdfBlock_DG_t_mut(ref.handle());
    if (!group) fail("data-group list holds another kind");
    inflated += inflatedBytes(group);
    if (inflated > kInflateBytes) fail("an open file states more to inflate than the limit");
    const size_t step_limit = file_limit + inflatedBytes(group);
    groups.push_back(walkGroup(group, step_limit));
    if (walkGroup(group, step_limit) != groups.back()) fail("a second walk differs");
  }
  return groups;
}

inline bool isBusMessage(uint64_t step) {
  const uint64_t type = step >> 56;
  return type >= cMdfRecord_type_CAN_DataFrame && type <= cMdfRecord_type_LIN_Frame;
}

// The decoded bus messages of a file, whatever group holds them.
inline std::vector<uint64_t> messagesOf(const std::vector<std::vector<uint64_t>>& groups) {
  std::vector<uint64_t> all;
  for (const auto& steps : groups) {
    std::copy_if(steps.begin(), steps.end(), std::back_inserter(all), isBusMessage);
  }
  std::sort(all.begin(), all.end());
  return all;
}

// The merge of every kind yields each decoded bus message of the groups
// once (`messages`, sorted digests), time stamps that are numbers never
// decreasing: a NaN stays where its group's record order puts it (groups in
// order apart from NaN are not sorted), or last in a sorted group.
inline void checkMerge(const cMdfSource& source, const std::vector<uint64_t>& messages) {
  const uint32_t every = 1u << cMdfRecord_type_CAN_DataFrame |
                         1u << cMdfRecord_type_CAN_RemoteFrame |
                         1u << cMdfRecord_type_CAN_ErrorFrame | 1u << cMdfRecord_type_LIN_Frame;
  const cMdfSource::Merge merge = source.merge(every, cMdfMessageMerge_sortOutOfOrder);
  if (!merge) return;
  std::vector<uint64_t> merged;
  double last = -INFINITY;  // the last time that is a number
  cMdfRecord_type type = cMdfRecord_type_Invalid;
  for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge.get(), &type));) {
    if (merged.size() >= messages.size()) fail("the merge yields more messages than the groups");
    const double time = message->can.timestamp;
    if (time < last) fail("the merge is out of order");
    if (!std::isnan(time)) last = time;
    merged.push_back(messageDigest(type, *message));
  }
  std::sort(merged.begin(), merged.end());
  if (merged != messages) fail("the merge differs from the groups' messages");
}

}  // namespace fuzz

#endif
