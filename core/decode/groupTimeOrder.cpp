#include "decode/groupTimeOrder.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "decode/ruleValue.h"

namespace velquin {
namespace decode {

namespace {

constexpr uint64_t kChunkBytes = 256 * 1024;

// The index of the group's one time stamp rule, -1 when it has none; false
// when the rule's value might not be what the decoders store: more than one
// time stamp rule, a byte array, or a variable-length value in front of it
// (a LIN decoder stops at one).
bool timestampRule(const cMdfDecodeRule_vector& rules, int* index) {
  *index = -1;
  bool variableBefore = false;
  for (size_t i = 0; i < rules.size(); ++i) {
    const cMdfDecodeRule& rule = rules[i];
    if (rule.field == cMdfDecodeRuleField_Timestamp) {
      if (*index != -1 || variableBefore || rule.valueKind == cMdfValueKind_byteArray ||
          rule.variableLengthSource != nullptr) {
        return false;
      }
      *index = static_cast<int>(i);
    }
    if (rule.variableLengthSource != nullptr) variableBefore = true;
  }
  return true;
}

int64_t sizeOf(cIO_s* records) { return cIO_seek(records, 0, cIO_seekDirection_end); }

// Reads the records front to back in chunks and calls visit(record) for
// every whole record that arrives, until it returns false; returns how many
// records were visited.
template <class Visit>
uint64_t eachRecord(cIO_s* records, uint64_t length, Visit&& visit) {
  std::vector<uint8_t> chunk;
  size_t filled = 0;
  uint64_t count = 0;
  for (;;) {
    // Grows only with bytes that arrive, whatever length the file claims.
    if (chunk.size() - filled < kChunkBytes) chunk.resize(filled + kChunkBytes);
    const int64_t got = cIO_read(records, chunk.data() + filled, kChunkBytes);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
    size_t at = 0;
    for (; filled - at >= length; at += length, ++count) {
      if (!visit(chunk.data() + at)) return count + 1;
    }
    std::memmove(chunk.data(), chunk.data() + at, filled - at);
    filled -= at;
  }
  return count;
}

}  // namespace

TimeOrder scanTimeOrder(const cMdfBlock_DG_t& group, cIO_s* records) {
  if (records == nullptr || group.recordIdSize != 0 || group.recordMap.size() != 1) {
    return TimeOrder::unknown;
  }
  const cMdfRecordInfo& info = group.recordMap.begin()->second;
  int index = -1;
  if (info.recordLength <= 0 || info.rules == nullptr || !timestampRule(*info.rules, &index)) {
    return TimeOrder::unknown;
  }
  const int64_t size = sizeOf(records);
  if (size < 0 || cIO_seek(records, 0, cIO_seekDirection_start) != 0) return TimeOrder::unknown;
  const uint64_t length = static_cast<uint64_t>(info.recordLength);
  const uint64_t expected = static_cast<uint64_t>(size) / length;
  if (index < 0) return TimeOrder::nondecreasing;  // every time stamp is 0

  const cMdfDecodeRule& rule = (*info.rules)[static_cast<size_t>(index)];
  const cMdfDecodePlan::Step* steps = usableSteps(info.plan.get(), *info.rules, length);
  const bool countsRecords = info.plan != nullptr && info.plan->usesRecordIndex;
  uint64_t recordIndex = 0;
  double previous = -INFINITY;
  bool decreases = false;
  try {
    const uint64_t arrived = eachRecord(records, length, [&](const uint8_t* record) {
      const double time = ruleValue(steps, static_cast<size_t>(index), rule, record, length,
                                    countsRecords ? recordIndex : 0)
                              .real();
      ++recordIndex;
      if (time < previous) {
        decreases = true;
        return false;
      }
      if (!std::isnan(time)) previous = time;
      return true;
    });
    if (decreases || arrived != expected) return TimeOrder::unknown;
  } catch (const std::bad_alloc&) {
    return TimeOrder::unknown;
  }
  return TimeOrder::nondecreasing;
}

}  // namespace decode
}  // namespace velquin
