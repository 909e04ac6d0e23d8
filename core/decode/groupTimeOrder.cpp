#include "decode/groupTimeOrder.h"

#include <algorithm>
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
constexpr uint64_t kLineBytes = 64;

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

// Reads the records from position on in chunks and calls visit(run, count)
// for the whole records that arrive, until it returns false; adds how many
// records arrived to *count.
template <class Visit>
void eachRunRead(cIO_s* records, uint64_t position, uint64_t length, Visit&& visit,
                 uint64_t* count) {
  if (cIO_seek(records, static_cast<int64_t>(position), cIO_seekDirection_start) !=
      static_cast<int64_t>(position)) {
    return;
  }
  std::vector<uint8_t> chunk;
  size_t filled = 0;
  for (;;) {
    // Grows only with bytes that arrive, whatever length the file claims.
    if (chunk.size() - filled < kChunkBytes) chunk.resize(filled + kChunkBytes);
    const int64_t got = cIO_read(records, chunk.data() + filled, kChunkBytes);
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
    const uint64_t whole = filled / length;
    const size_t used = static_cast<size_t>(whole * length);
    *count += whole;
    if (whole > 0 && !visit(chunk.data(), whole)) return;
    std::memmove(chunk.data(), chunk.data() + used, filled - used);
    filled -= used;
  }
}

// Calls visit(run, count) for runs of whole records of the stream, front to
// back, until it returns false; returns how many records arrived (up to the
// run where visit stopped). Records are visited where they lie while the
// stream lends its bytes, a record across two blocks from a copy; where it
// lends none (bytes not in memory, or a record longer than a read chunk
// across blocks), the rest is read.
template <class Visit>
uint64_t eachRun(cIO_s* records, uint64_t length, Visit&& visit) {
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
    count += whole;
    if (!visit(bytes, whole)) return count;
    position += whole * length;
  }
  eachRunRead(records, position, length, visit, &count);
  return count;
}

// Follows the time stamps of a group's records front to back: whether they
// never decrease, NaN passed over. Only the last time stamp that was not NaN
// carries from one record to the next.
template <class TimeOf>
class OrderCheck {
 public:
  OrderCheck(uint64_t length, TimeOf timeOf) : m_length(length), m_timeOf(timeOf) {}

  // The records of a run, numbered on from the records before it; false
  // once a time stamp decreases.
  bool run(const uint8_t* bytes, uint64_t count) {
    const uint64_t size = count * m_length;
    const uint64_t blockBytes = kBlock * m_length;
    // Every cache line of short records, every record of long ones.
    const uint64_t step = std::min(m_length, kLineBytes);
    uint64_t i = 0;
    for (; count - i >= kBlock; i += kBlock) {
      const uint8_t* block = bytes + i * m_length;
      // The block as far ahead as memory takes to answer is asked for now:
      // the lines of a page just mapped in are in no cache, and the
      // processor's own prefetch stops at the page's end.
      const uint64_t ahead = i * m_length + kPrefetchBytes;
      for (uint64_t line = 0; line < blockBytes && ahead + line < size; line += step) {
        __builtin_prefetch(block + kPrefetchBytes + line);
      }
      if (!blockInOrder(block) && !recordsInOrder(block, kBlock)) return false;
    }
    return recordsInOrder(bytes + i * m_length, count - i);
  }

 private:
  static constexpr uint64_t kBlock = 16;

  // The common case in one pass without a branch a record: every time stamp
  // of the block is a number and none is below the one before it. False
  // otherwise, NaN included, which the exact walk below then sorts out.
  bool blockInOrder(const uint8_t* block) {
    double last = m_previous;
    bool ordered = true;
    for (uint64_t k = 0; k < kBlock; ++k) {
      const double time = m_timeOf(block + k * m_length, m_index + k);
      ordered &= last <= time;
      last = time;
    }
    if (!ordered) return false;
    m_previous = last;
    m_index += kBlock;
    return true;
  }

  bool recordsInOrder(const uint8_t* records, uint64_t count) {
    for (uint64_t k = 0; k < count; ++k, ++m_index) {
      if (!keepsTimeOrder(m_timeOf(records + k * m_length, m_index), &m_previous)) return false;
    }
    return true;
  }

  uint64_t m_length;
  TimeOf m_timeOf;
  double m_previous = -INFINITY;
  uint64_t m_index = 0;  // of the next record in the group
};

// Whether timeOf(record, index) never decreases over the records (NaN passed
// over) and all expected records arrived.
template <class TimeOf>
bool timesInOrder(cIO_s* records, uint64_t length, uint64_t expected, TimeOf timeOf) {
  OrderCheck<TimeOf> check(length, timeOf);
  bool decreases = false;
  const uint64_t arrived = eachRun(records, length, [&](const uint8_t* run, uint64_t count) {
    decreases = !check.run(run, count);
    return !decreases;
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
      inOrder = timesInOrder(records, length, expected, [offset](const uint8_t* record, uint64_t) {
        double time;
        std::memcpy(&time, record + offset, sizeof time);
        return time;
      });
    } else {
      const bool countsRecords = info.plan != nullptr && info.plan->usesRecordIndex;
      inOrder = timesInOrder(records, length, expected, [&](const uint8_t* record, uint64_t at) {
        return ruleValue(steps, static_cast<size_t>(index), rule, record, length,
                         countsRecords ? at : 0)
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
