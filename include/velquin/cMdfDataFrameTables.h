#ifndef VELQUIN_CMDFDATAFRAMETABLES_H
#define VELQUIN_CMDFDATAFRAMETABLES_H

// The DataFrame tables of the four message kinds: for each kind, which
// messages it keeps and its columns (the kind's field table,
// cBusMsgKinds.h), filled from a file in the one time order of the message
// merge. The caller lends the memory the columns are filled in (numpy
// arrays for the binding) and turns it into its own objects afterwards:
//
//   DataFrameRows<CanDataFrameTable> rows;
//   rows.lend(statedRows(source, rows.kind, filter), lendArray);  // see lend()
//   if (!fillInTimeOrder(source, filter, rows)) fail("out of memory");
//   toAbsoluteMicros(rows.times, source.startTimeNs());
//
// A column that gets more rows than its lent memory holds moves to memory of
// its own (TableArray::inLentMemory then says false). Nothing here touches
// Python, so the filling can run without the interpreter lock.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <vector>

#include "velquin/cBusMsg.h"
#include "velquin/cBusMsgKinds.h"
#include "velquin/cMdfRecord_type.h"

class cMdfSource;
struct cMdfMessageFilter;

namespace velquin {
namespace table {

// What the file says a table will hold: rows, and bytes of payload.
struct Stated {
  uint64_t rows = 0;
  uint64_t payloadBytes = 0;
};

// The rows the source's channel groups of this kind say they hold, each
// count believed only as far as its data block has room for the records,
// and their payload bytes: the counts only size the arrays, and a damaged
// one must not allocate more than the file holds. Nothing when a filter is
// given: what it keeps is unknown ahead, and the arrays grow as rows come.
Stated statedRows(const cMdfSource& source, cMdfRecord_type kind, const cMdfMessageFilter* filter);

#if defined(__GNUC__)
#define VELQUIN_APPEND_INLINE inline __attribute__((always_inline))
#else
#define VELQUIN_APPEND_INLINE inline
#endif

// One column's values: appended straight into the memory the caller lent,
// so that an append is a store and a compare and the finished column needs
// no copy; when more arrive than it has room for, they move to a vector of
// their own that grows geometrically.
template <class T>
class TableArray {
 public:
  using Element = T;

  // Room for `capacity` values at `data` (null: none); no values yet.
  void lend(T* data, size_t capacity) {
    m_lent = data;
    m_data = data;
    m_capacity = data ? capacity : 0;
    m_size = 0;
    m_own.clear();
  }
  VELQUIN_APPEND_INLINE void append(T value) {
    if (m_size == m_capacity) grow();
    m_data[m_size++] = value;
  }
  // Copies a whole fixed-size array but keeps only its first `kept`
  // values: a copy of a fixed size is a few vector moves, one of a varying
  // size a call.
  template <size_t copied>
  VELQUIN_APPEND_INLINE void appendPadded(const T* values, size_t kept) {
    if (m_capacity - m_size < copied) grow(copied);
    std::memcpy(m_data + m_size, values, copied * sizeof(T));
    m_size += kept;
  }
  // For a decoder that writes values in place: room for `count` more
  // (growing if need be) at the returned address, kept by added().
  T* room(size_t count) {
    if (m_capacity - m_size < count) grow(count);
    return m_data + m_size;
  }
  size_t roomLeft() const { return m_capacity - m_size; }
  void added(size_t count) { m_size += count; }

  size_t size() const { return m_size; }
  T* data() { return m_data; }
  const T* data() const { return m_data; }
  // Whether the values lie in the lent memory, at its start.
  bool inLentMemory() const { return m_data == m_lent; }

 private:
  void grow(size_t room = 1) {
    size_t capacity = m_capacity < 16 ? 16 : 2 * m_capacity;
    if (capacity - m_size < room) capacity = m_size + room;
    if (inLentMemory()) {
      std::vector<T> own(capacity);
      if (m_size > 0) std::memcpy(own.data(), m_data, m_size * sizeof(T));
      m_own.swap(own);
    } else {
      m_own.resize(capacity);
    }
    m_data = m_own.data();
    m_capacity = capacity;
  }

  T* m_lent = nullptr;
  T* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
  std::vector<T> m_own;
};

// What an array of a table holds, for the caller that lends its memory.
enum class TableArrayRole {
  time,          // the time stamps: doubles, then microseconds (toAbsoluteMicros)
  field,         // a field column's values
  payloadBytes,  // every row's payload, one after the other
  payloadEnds,   // where each row's payload ends in those bytes (uint64)
};

// One field of every kept record; a wider field (the data length, the error
// type) keeps its low bits. The field is part of the type, so appending a
// row reads it at a fixed offset. A bool is one byte of 0 or 1.
template <class T, auto field>
class FieldColumn {
 public:
  static constexpr bool kPayload = false;
  static constexpr auto kField = field;
  using Type = T;
  using Stored = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

  explicit FieldColumn(const char* name) : m_name(name) {}
  const char* name() const { return m_name; }

  template <class Lend>
  void lend(const Stated& stated, Lend& lendArray) {
    lendArray(m_values, static_cast<size_t>(stated.rows), TableArrayRole::field);
  }
  template <class Record>
  VELQUIN_APPEND_INLINE void append(const Record& message) {
    m_values.append(static_cast<Stored>(message.*field));
  }
  TableArray<Stored>& values() { return m_values; }

 private:
  const char* m_name;
  TableArray<Stored> m_values;
};

// The payloads of all rows in one array of bytes, row i at
// [ends[i-1], ends[i]).
class PayloadColumn {
 public:
  static constexpr bool kPayload = true;
  // Room behind the stated bytes: a whole payload is copied at once.
  static constexpr size_t kSlack = 64;

  explicit PayloadColumn(const char* name) : m_name(name) {}
  const char* name() const { return m_name; }

  // As many bytes as the payload fields the file states hold; payloads
  // longer than their field grow from there.
  template <class Lend>
  void lend(const Stated& stated, Lend& lendArray) {
    lendArray(m_bytes, static_cast<size_t>(stated.payloadBytes) + kSlack,
              TableArrayRole::payloadBytes);
    lendArray(m_ends, static_cast<size_t>(stated.rows), TableArrayRole::payloadEnds);
  }
  template <class Record>
  VELQUIN_APPEND_INLINE void append(const Record& message) {
    constexpr size_t capacity = sizeof message.dataBytes;
    static_assert(capacity <= kSlack, "the slack holds a whole payload");
    const size_t length =
        message.dataLength < capacity ? static_cast<size_t>(message.dataLength) : capacity;
    m_bytes.appendPadded<capacity>(message.dataBytes, length);
    m_ends.append(m_bytes.size());
  }
  TableArray<uint8_t>& bytes() { return m_bytes; }
  TableArray<uint64_t>& ends() { return m_ends; }

 private:
  const char* m_name;
  TableArray<uint8_t> m_bytes;
  TableArray<uint64_t> m_ends;
};

// The four tables: which messages they keep, how a row is copied, and their
// columns: the kind's field table (cBusMsgKinds.h), in its order.

#define COLUMN_FIELD(member, rule, Type, column, ...) \
  std::tuple<FieldColumn<Type, &Record::member>>{column},
#define COLUMN_PAYLOAD(member, rule, Type, column, ...) std::tuple<PayloadColumn>{column},
#define COLUMNS_OF(KIND_FIELDS)                                                                 \
  static auto columns() {                                                                       \
    return std::tuple_cat(KIND_FIELDS(VELQUIN_SKIP, COLUMN_FIELD, COLUMN_PAYLOAD, VELQUIN_SKIP) \
                              std::tuple<>());                                                  \
  }

struct CanDataFrameTable {
  using Record = cCanMsg;
  static constexpr cMdfRecord_type kind = cMdfRecord_type_CAN_DataFrame;
  static bool keeps(const cBusMsg_s& message) { return !message.can.remote; }
  static const Record& recordOf(const cBusMsg_s& message) { return message.can; }
  COLUMNS_OF(VELQUIN_CAN_DATA_FRAME_FIELDS)
};

struct CanRemoteFrameTable {
  using Record = cCanMsg;
  static constexpr cMdfRecord_type kind = cMdfRecord_type_CAN_RemoteFrame;
  static bool keeps(const cBusMsg_s&) { return true; }
  static const Record& recordOf(const cBusMsg_s& message) { return message.can; }
  COLUMNS_OF(VELQUIN_CAN_REMOTE_FRAME_FIELDS)
};

struct CanErrorFrameTable {
  using Record = cCanErrorMsg;
  static constexpr cMdfRecord_type kind = cMdfRecord_type_CAN_ErrorFrame;
  static bool keeps(const cBusMsg_s&) { return true; }
  static const Record& recordOf(const cBusMsg_s& message) { return message.canError; }
  COLUMNS_OF(VELQUIN_CAN_ERROR_FRAME_FIELDS)
};

struct LinFrameTable {
  using Record = cLinMsg;
  static constexpr cMdfRecord_type kind = cMdfRecord_type_LIN_Frame;
  static bool keeps(const cBusMsg_s&) { return true; }
  static const Record& recordOf(const cBusMsg_s& message) { return message.lin; }
  COLUMNS_OF(VELQUIN_LIN_FRAME_FIELDS)
};

#undef COLUMNS_OF
#undef COLUMN_PAYLOAD
#undef COLUMN_FIELD

// A table's rows while they are filled: the time stamps (seconds from the
// start of the measurement) and the columns.
template <class Table>
struct DataFrameRows {
  static constexpr cMdfRecord_type kind = Table::kind;
  using Columns = decltype(Table::columns());

  TableArray<double> times;
  Columns columns = Table::columns();

  // Hands every array to lendArray(array, count, role), which lends it
  // memory for `count` elements (array.lend(data, count)).
  template <class Lend>
  void lend(const Stated& stated, Lend&& lendArray) {
    lendArray(times, static_cast<size_t>(stated.rows), TableArrayRole::time);
    std::apply([&](auto&... column) { (column.lend(stated, lendArray), ...); }, columns);
  }
  VELQUIN_APPEND_INLINE void append(const typename Table::Record& record) {
    times.append(record.timestamp);
    std::apply([&](auto&... column) { (column.append(record), ...); }, columns);
  }
  size_t size() const { return times.size(); }
};

// Fills the rows with the source's messages of the table's kind that the
// filter (null: none) keeps, in the merge's time order: ties in data-group
// order, then record order. False when memory ran out; the rows are then
// incomplete. When one data group holds every message of the kind and
// nothing is filtered, that group is walked straight into the columns (a
// group of plain CAN data frames by the column decoder) and put in the
// order the merge gives it; any other file's rows come from the merge.
template <class Table>
bool fillInTimeOrder(const cMdfSource& source, const cMdfMessageFilter* filter,
                     DataFrameRows<Table>& rows);

// Turns each time stamp into its row's "TimeStamp" in place: the start time
// plus the offset in whole microseconds since 1970 UTC (int64), or numpy's
// NaT for a time stamp that is not finite or lies hundreds of years away.
// The index then needs no array of its own.
void toAbsoluteMicros(TableArray<double>& times, uint64_t startNs);

}  // namespace table
}  // namespace velquin

#endif
