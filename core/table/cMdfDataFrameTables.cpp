// The DataFrame tables filled in the merge's time order. The merge of one
// data group is that group in its own order: its records as they are when
// their time stamps keep the merge's rule of a group in order, else as the
// merge sorts a group (decode/groupTimeOrder.h). So when one group holds
// every message of the kind and nothing is filtered, the group is walked
// straight into the columns (a group of plain CAN data frames decoded by
// the column decoder, with no message in between) and put in that order;
// every other file's rows come from the merge, message by message.

#include "velquin/cMdfDataFrameTables.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include "decode/groupTimeOrder.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfCanFrameColumns.h"
#include "velquin/cMdfMessageMerge.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfSource.h"

namespace velquin {
namespace table {

namespace {

// The bytes a row's payload takes in the records' fixed byte array, at most
// a CAN FD frame's 64; 8 (a classic frame's) when the payload lies elsewhere.
uint64_t payloadWidth(const cMdfRecordInfo& records) {
  if (records.rules == nullptr) return 8;
  for (const cMdfDecodeRule& rule : *records.rules) {
    if (rule.field == cMdfDecodeRuleField_DataBytes && rule.variableLengthSource == nullptr &&
        rule.valueKind == cMdfValueKind_byteArray) {
      return std::min<uint64_t>(rule.bitCount / 8, 64);
    }
  }
  return 8;
}

Stated statedRowsOf(const cMdfBlock_DG_t& group, cMdfRecord_type kind) {
  const cMdfBlock_t* data = group.data.get();
  const uint64_t payload = data ? cMdfBlockHeader_getDataSize(&data->header) : 0;
  Stated stated;
  for (const cMdfBlockRef& block : group.channelGroups) {
    const cMdfBlock_CG_t* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t(block.get());
    if (!channelGroup) continue;
    const cMdfRecordMap& records = cMdfBlock_DG_recordMap(&group);
    const auto entry = records.find(group.recordIdSize == 0 ? 0 : channelGroup->recordId);
    if (entry == records.end() || entry->second.messageType != kind) continue;
    const uint64_t recordBytes =
        group.recordIdSize + static_cast<uint64_t>(std::max(entry->second.recordLength, 1));
    const uint64_t rows = std::min(channelGroup->cycleCount, payload / recordBytes);
    stated.rows += rows;
    stated.payloadBytes += rows * payloadWidth(entry->second);
  }
  stated.rows = std::min(stated.rows, payload);
  stated.payloadBytes = std::min(stated.payloadBytes, 64 * payload);
  return stated;
}

// The one data group holding messages of the kind, or null: the merge of
// one group gives its messages in record order when they are in time order.
cMdfBlock_DG_t* onlyGroupOf(const cMdfSource& source, cMdfRecord_type kind) {
  cMdfBlock_DG_t* only = nullptr;
  for (cMdfBlock_DG_t* group : source.dataGroups()) {
    if (!cMdfBlock_DG_holdsRecordTypes(group, 1u << kind)) continue;
    if (only) return nullptr;
    only = group;
  }
  return only;
}

// The run's array for a column of a message field.
template <class A, class B>
constexpr bool sameField(A, B) {
  return false;
}
template <class A>
constexpr bool sameField(A lhs, A rhs) {
  return lhs == rhs;
}

template <auto field, class Run>
auto*& slotOf(Run& run) {
#define RUN_SLOT(member, ...) \
  if constexpr (sameField(field, &cCanMsg::member)) return run.member;
  VELQUIN_CAN_DATA_FRAME_FIELDS(VELQUIN_SKIP, RUN_SLOT, VELQUIN_SKIP, VELQUIN_SKIP)
#undef RUN_SLOT
}

// Rows decoded per call: the order check and the bookkeeping run once per
// this many rows.
constexpr size_t kRunRows = 4096;

// How many rows every column has room for, at least one.
template <class Rows>
size_t roomForRows(Rows& rows) {
  size_t room = rows.times.roomLeft();
  const auto fewest = [&](auto& column) {
    if constexpr (std::decay_t<decltype(column)>::kPayload) {
      room = std::min(room, column.ends().roomLeft());
    } else {
      room = std::min(room, column.values().roomLeft());
    }
  };
  std::apply([&](auto&... column) { (fewest(column), ...); }, rows.columns);
  return room > 0 ? std::min(room, kRunRows) : kRunRows;
}

template <class Column>
void bindRun(Column& column, cMdfCanFrameColumnsRun& run) {
  if constexpr (Column::kPayload) {
    run.payloadStart = column.bytes().size();
    run.payload = column.bytes().room(cMdfCanFrameColumns::kMaxRowPayload);
    run.payloadRoom = column.bytes().roomLeft();
    run.payloadEnds = column.ends().room(run.rows);
  } else {
    slotOf<Column::kField>(run) = column.values().room(run.rows);
  }
}

template <class Column>
void keepRun(Column& column, size_t count, size_t payloadBytes) {
  if constexpr (Column::kPayload) {
    column.bytes().added(payloadBytes);
    column.ends().added(count);
  } else {
    column.values().added(count);
  }
}

// The group's records straight into the columns, in record order; false
// when memory ran out. *inOrder: whether their time stamps keep the order in
// which the merge gives a group as it is.
template <class Rows>
bool decodeStraight(cMdfBlock_DG_t* group, Rows& rows, bool* inOrder) {
  const std::unique_ptr<cMdfCanFrameColumns> decoder = cMdfCanFrameColumns::open(group);
  if (!decoder) return false;
  bool failed = false;
  double last = -INFINITY;
  *inOrder = true;
  while (decoder->more(&failed)) {
    cMdfCanFrameColumnsRun run;
    run.rows = roomForRows(rows);
    run.timestamp = rows.times.room(run.rows);
    std::apply([&](auto&... column) { (bindRun(column, run), ...); }, rows.columns);
    size_t payloadBytes = 0;
    const size_t count = decoder->decode(run, &payloadBytes);
    for (size_t row = 0; row < count && *inOrder; ++row) {
      *inOrder = decode::keepsTimeOrder(run.timestamp[row], &last);
    }
    rows.times.added(count);
    std::apply([&](auto&... column) { (keepRun(column, count, payloadBytes), ...); }, rows.columns);
  }
  return !failed;
}

using Order = std::vector<size_t>;

// The values moved to the rows' new places, in the memory they lie in.
template <class T>
void reorder(TableArray<T>& array, const Order& order) {
  std::vector<T> moved(order.size());
  const T* values = array.data();
  for (size_t row = 0; row < order.size(); ++row) moved[row] = values[order[row]];
  if (!moved.empty()) std::memcpy(array.data(), moved.data(), moved.size() * sizeof(T));
}

void reorder(PayloadColumn& column, const Order& order) {
  const uint8_t* bytes = column.bytes().data();
  const uint64_t* ends = column.ends().data();
  std::vector<uint8_t> moved(column.bytes().size());
  std::vector<uint64_t> movedEnds(order.size());
  uint64_t at = 0;
  for (size_t row = 0; row < order.size(); ++row) {
    const size_t from = order[row];
    const uint64_t begin = from == 0 ? 0 : ends[from - 1];
    const size_t length = static_cast<size_t>(ends[from] - begin);
    if (length > 0) std::memcpy(moved.data() + at, bytes + begin, length);
    at += length;
    movedEnds[row] = at;
  }
  if (at > 0) std::memcpy(column.bytes().data(), moved.data(), static_cast<size_t>(at));
  if (!movedEnds.empty()) {
    std::memcpy(column.ends().data(), movedEnds.data(), movedEnds.size() * sizeof(uint64_t));
  }
}

template <class Column>
void reorderColumn(Column& column, const Order& order) {
  if constexpr (Column::kPayload) {
    reorder(column, order);
  } else {
    reorder(column.values(), order);
  }
}

// A group the merge sorts: its rows put in the merge's order of it.
template <class Rows>
void sortAsTheMerge(Rows& rows) {
  Order order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const double* times = rows.times.data();
  decode::sortByTime(order.begin(), order.end(), [times](size_t row) { return times[row]; });
  reorder(rows.times, order);
  std::apply([&](auto&... column) { (reorderColumn(column, order), ...); }, rows.columns);
}

// The group's messages of the table's kind, in record order, walked one by
// one; false when memory ran out. *inOrder as above: of every message of the
// kind, kept or not, since the merge decides by them all.
template <class Table>
bool walkGroup(cMdfBlock_DG_t* group, DataFrameRows<Table>& rows, bool* inOrder) {
  const cMdfSource::Walker walker = cMdfSource::walker(group);
  if (!walker) return false;
  double last = -INFINITY;
  *inOrder = true;
  for (cMdfBusMsgContainer_iter step = cMdfBusMsgContainer_begin(walker.get()); step.message;
       cMdfBusMsgContainer_next(&step)) {
    if (step.type != Table::kind) continue;
    const typename Table::Record& record = Table::recordOf(*step.message);
    if (*inOrder) *inOrder = decode::keepsTimeOrder(record.timestamp, &last);
    if (Table::keeps(*step.message)) rows.append(record);
  }
  return true;
}

// The rows of the one group that holds the kind, as the merge gives that
// group: in record order when it is in time order, else as it sorts it.
template <class Table>
bool fillFromGroup(cMdfBlock_DG_t* group, DataFrameRows<Table>& rows) {
  bool inOrder = false;
  bool complete;
  if constexpr (Table::kind == cMdfRecord_type_CAN_DataFrame) {
    complete = cMdfCanFrameColumns::fits(group) ? decodeStraight(group, rows, &inOrder)
                                                : walkGroup(group, rows, &inOrder);
  } else {
    complete = walkGroup(group, rows, &inOrder);
  }
  if (complete && (!inOrder || decode::interleavesChannelGroups(*group))) sortAsTheMerge(rows);
  return complete;
}

template <class Table>
bool mergeInto(const cMdfSource& source, const cMdfMessageFilter* filter,
               DataFrameRows<Table>& rows) {
  const cMdfSource::Merge merge = source.merge(1u << Table::kind, cMdfMessageMerge_sortOutOfOrder);
  if (!merge || (filter && !cMdfMessageMerge_setFilter(merge.get(), filter))) return false;
  cMdfRecord_type type = cMdfRecord_type_Invalid;
  for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge.get(), &type));) {
    if (type == Table::kind && Table::keeps(*message)) rows.append(Table::recordOf(*message));
  }
  return true;
}

// std::nearbyint, without its library call: below 2**52, adding and taking
// away 2**52 rounds to the nearest whole number, ties to even, as the
// default rounding mode does; from 2**52 on (and NaN) a double is left as it
// is.
double nearestWhole(double value) {
  if (!(std::fabs(value) < 0x1p52)) return value;
  const double shift = std::copysign(0x1p52, value);
  return (value + shift) - shift;
}

int64_t floorDivide(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// Start time and offset are each exact in nanoseconds and are added as
// integers, so the sum rounds correctly, which adding the two as seconds in
// a double does not (at today's dates a double is only good to a quarter
// microsecond).
class AbsoluteMicros {
 public:
  explicit AbsoluteMicros(uint64_t startNs)
      : m_startUs(static_cast<int64_t>(startNs / 1000)),
        m_startRemainderNs(static_cast<int64_t>(startNs % 1000)) {}

  int64_t of(double seconds) const {
    const double offsetNs = nearestWhole(seconds * 1e9);
    if (!(std::fabs(offsetNs) <= kLimitNs)) return kNotATime;  // also NaN
    const int64_t totalNs = m_startRemainderNs + static_cast<int64_t>(offsetNs);
    return m_startUs + floorDivide(totalNs + 500, 1000);
  }

 private:
  static constexpr int64_t kNotATime = std::numeric_limits<int64_t>::min();  // numpy's NaT
  static constexpr double kLimitNs = 9e18;
  int64_t m_startUs;
  int64_t m_startRemainderNs;
};

}  // namespace

Stated statedRows(const cMdfSource& source, cMdfRecord_type kind, const cMdfMessageFilter* filter) {
  Stated stated;
  if (filter) return stated;
  for (const cMdfBlock_DG_t* group : source.dataGroups()) {
    const Stated ofGroup = statedRowsOf(*group, kind);
    stated.rows += ofGroup.rows;
    stated.payloadBytes += ofGroup.payloadBytes;
  }
  return stated;
}

template <class Table>
bool fillInTimeOrder(const cMdfSource& source, const cMdfMessageFilter* filter,
                     DataFrameRows<Table>& rows) {
  try {
    if (!filter) {
      if (cMdfBlock_DG_t* group = onlyGroupOf(source, Table::kind))
        return fillFromGroup(group, rows);
    }
    return mergeInto(source, filter, rows);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

template bool fillInTimeOrder(const cMdfSource&, const cMdfMessageFilter*,
                              DataFrameRows<CanDataFrameTable>&);
template bool fillInTimeOrder(const cMdfSource&, const cMdfMessageFilter*,
                              DataFrameRows<CanRemoteFrameTable>&);
template bool fillInTimeOrder(const cMdfSource&, const cMdfMessageFilter*,
                              DataFrameRows<CanErrorFrameTable>&);
template bool fillInTimeOrder(const cMdfSource&, const cMdfMessageFilter*,
                              DataFrameRows<LinFrameTable>&);

void toAbsoluteMicros(TableArray<double>& times, uint64_t startNs) {
  const AbsoluteMicros absolute(startNs);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(times.data());
  for (size_t row = 0; row < times.size(); ++row) {
    double time;
    std::memcpy(&time, bytes + row * sizeof time, sizeof time);
    const int64_t value = absolute.of(time);
    std::memcpy(bytes + row * sizeof value, &value, sizeof value);
  }
}

}  // namespace table
}  // namespace velquin
