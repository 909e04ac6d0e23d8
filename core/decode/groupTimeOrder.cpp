#include "decode/groupTimeOrder.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "decode/ruleValue.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"

namespace velquin {
namespace decode {

namespace {

constexpr uint64_t kChunkBytes = 256 * 1024;
constexpr uint64_t kPrefetchBytes = 2048;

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

// Reads the records from position on in chunks and calls visit(record) for
// every whole record that arrives, until it returns false; adds how many
// records were visited to *count, and false when visit stopped.
template <class Visit>
bool eachRecordRead(cIO_s* records, uint64_t position, uint64_t length, Visit&& visit,
                    uint64_t* count) {
  if (cIO_seek(records, static_cast<int64_t>(position), cIO_seekDirection_start) !=
      static_cast<int64_t>(position)) {
    return true;
  }
  std::vector<uint8_t> chunk;
  size_t filled = 0;
  for (;;) {
    // Grows only with bytes that arrive, whatever length the file claims.
    if (chunk.size() - filled < kChunkBytes) chunk.resize(filled + kChunkBytes);
    const int64_t got = cIO_read(records, chunk.data() + filled, kChunkBytes);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
    size_t at = 0;
    for (; filled - at >= length; at += length, ++*count) {
      if (!visit(chunk.data() + at)) {
        ++*count;
        return false;
      }
    }
    std::memmove(chunk.data(), chunk.data() + at, filled - at);
    filled -= at;
  }
  return true;
}

// Calls visit(record) for every whole record of the stream front to back,
// until it returns false; returns how many records were visited. Records are
// visited where they lie while the stream lends its bytes, a record across
// two blocks from a copy; where it lends none (bytes not in memory, or a
// record longer than a read chunk across blocks), the rest is read.
template <class Visit>
uint64_t eachRecord(cIO_s* records, uint64_t length, Visit&& visit) {
  uint64_t count = 0;
  uint64_t position = 0;
  std::vector<uint8_t> across;
  for (;;) {
    uint64_t available = 0;
    const uint8_t* bytes = cMdfRecordBytes_view(records, position, &available);
    if (bytes == nullptr) break;
    if (available < length) {
      if (length > kChunkBytes) break;
      across.resize(length);
      if (cIO_seek(records, static_cast<int64_t>(position), cIO_seekDirection_start) !=
              static_cast<int64_t>(position) ||
          cIO_read(records, across.data(), length) != static_cast<int64_t>(length)) {
        return count;
      }
      bytes = across.data();
      available = length;
    }
    const uint64_t whole = available / length;
    for (uint64_t i = 0; i < whole; ++i, ++count) {
      // Bytes some records ahead are asked for now: memory answers while
      // the records in between are looked at.
      if (i * length + kPrefetchBytes < available)
        __builtin_prefetch(bytes + i * length + kPrefetchBytes);
      if (!visit(bytes + i * length)) return count + 1;
    }
    position += whole * length;
  }
  eachRecordRead(records, position, length, visit, &count);
  return count;
}

// Whether timeOf(record) never decreases over the records (NaN passed over)
// and all expected records arrived.
template <class TimeOf>
bool timesInOrder(cIO_s* records, uint64_t length, uint64_t expected, TimeOf&& timeOf) {
  double previous = -INFINITY;
  bool decreases = false;
  const uint64_t arrived = eachRecord(records, length, [&](const uint8_t* record) {
    const double time = timeOf(record);
    if (time < previous) {
      decreases = true;
      return false;
    }
    if (!std::isnan(time)) previous = time;
    return true;
  });
  return !decreases && arrived == expected;
}

}  // namespace

TimeOrder scanTimeOrder(const cMdfBlock_DG_t& group, cIO_s* records) {
  const cMdfRecordMap& map = cMdfBlock_DG_recordMap(&group);
  if (records == nullptr || group.recordIdSize != 0 || map.size() != 1) return TimeOrder::unknown;
  const cMdfRecordInfo& info = map.begin()->second;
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
  bool inOrder;
  try {
    if (steps != nullptr && steps[index].op == cMdfDecodePlan::Op::double64) {
      // The common master channel: a plain double, one load a record.
      const uint32_t offset = steps[index].byteOffset;
      inOrder = timesInOrder(records, length, expected, [offset](const uint8_t* record) {
        double time;
        std::memcpy(&time, record + offset, sizeof time);
        return time;
      });
    } else {
      const bool countsRecords = info.plan != nullptr && info.plan->usesRecordIndex;
      uint64_t recordIndex = 0;
      inOrder = timesInOrder(records, length, expected, [&](const uint8_t* record) {
        const uint64_t position = recordIndex++;
        return ruleValue(steps, static_cast<size_t>(index), rule, record, length,
                         countsRecords ? position : 0)
            .real();
      });
    }
  } catch (const std::bad_alloc&) {
    return TimeOrder::unknown;
  }
  return inOrder ? TimeOrder::nondecreasing : TimeOrder::unknown;
}

}  // namespace decode
}  // namespace velquin
