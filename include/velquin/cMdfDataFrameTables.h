#ifndef VELQUIN_CMDFDATAFRAMETABLES_H
#define VELQUIN_CMDFDATAFRAMETABLES_H

// The DataFrame tables of the four message kinds, collected from a file: for
// each kind, which messages it keeps and its columns (the kind's field table,
// cBusMsgKinds.h), and the walk that fills them data group after data group
// (a group of plain CAN data frames decoded straight into the columns, any
// other one message by message), or from the merge when a filter is given.
// The caller owns the memory: its Rows type holds
//   times                 the time stamps (double), an appendable array
//   columns               a tuple of columns made by Table::columns(make):
//                         field columns (kPayload false) with values(),
//                         payload columns (kPayload true) with bytes() and
//                         ends(), each an appendable array
//   runStarts             the first row of each data group's rows
//   append(record)        one row from a message record
//   checkOrder(times, n)  after n time stamps were written in place
// where an appendable array has room(n), added(n), roomLeft(), size(). The
// rows come in the order the groups give them; velquin::table::timeOrder
// (cMdfTimeOrder.h) puts them in time order. Nothing here touches Python.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <vector>

#include "velquin/cBusMsgKinds.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBusMsgContainer.h"
#include "velquin/cMdfCanFrameColumns.h"
#include "velquin/cMdfMessageMerge.h"
#include "velquin/cMdfRecordAccess.h"

namespace velquin {
namespace table {

// What the file says the columns will hold: rows, and bytes of payload.
struct Stated {
  uint64_t rows = 0;
  uint64_t payloadBytes = 0;
};

// The rows a data group's channel groups of this kind say they hold, each
// count believed only as far as the data block has room for its records,
// and their payload bytes: the counts only size the arrays, and a damaged
// one must not allocate more than the file holds.
Stated statedRows(const cMdfBlock_DG_t& group, cMdfRecord_type kind);

inline Stated statedRowsOf(const std::vector<cMdfBlock_DG_t*>& groups, cMdfRecord_type kind) {
  Stated stated;
  for (const cMdfBlock_DG_t* group : groups) {
    const Stated ofGroup = statedRows(*group, kind);
    stated.rows += ofGroup.rows;
    stated.payloadBytes += ofGroup.payloadBytes;
  }
  return stated;
}

struct WalkerCloser {
  void operator()(cMdfBusMsgContainer* walker) const { cMdfBusMsgContainer_dtor(walker); }
};

template <class A, class B>
constexpr bool sameField(A, B) {
  return false;
}
template <class A>
constexpr bool sameField(A lhs, A rhs) {
  return lhs == rhs;
}

// The run's array for a column of a message field.
template <auto field, class Run>
auto*& slotOf(Run& run) {
#define RUN_SLOT(member, ...) \
  if constexpr (sameField(field, &cCanMsg::member)) return run.member;
  VELQUIN_CAN_DATA_FRAME_FIELDS(VELQUIN_SKIP, RUN_SLOT, VELQUIN_SKIP, VELQUIN_SKIP)
#undef RUN_SLOT
}

// Rows decoded per call: the time-order check and the bookkeeping run once
// per this many rows.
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

// False when memory ran out.
template <class Rows>
bool decodeStraight(cMdfBlock_DG_t* group, Rows& rows) {
  const std::unique_ptr<cMdfCanFrameColumns> decoder = cMdfCanFrameColumns::open(group);
  if (!decoder) return false;
  bool failed = false;
  while (decoder->more(&failed)) {
    cMdfCanFrameColumnsRun run;
    run.rows = roomForRows(rows);
    run.timestamp = rows.times.room(run.rows);
    std::apply([&](auto&... column) { (bindRun(column, run), ...); }, rows.columns);
    size_t payloadBytes = 0;
    const size_t count = decoder->decode(run, &payloadBytes);
    rows.checkOrder(run.timestamp, count);
    rows.times.added(count);
    std::apply([&](auto&... column) { (keepRun(column, count, payloadBytes), ...); }, rows.columns);
  }
  return !failed;
}

// Core work only, run without the interpreter lock when the file allows:
// false when memory ran out.
template <class Table, class Rows>
bool walkInto(const std::vector<cMdfBlock_DG_t*>& groups, Rows& rows) {
  try {
    for (cMdfBlock_DG_t* group : groups) {
      if (!cMdfBlock_DG_holdsRecordTypes(group, 1u << Table::kind)) continue;
      rows.runStarts.push_back(rows.times.size());
      if constexpr (Table::kind == cMdfRecord_type_CAN_DataFrame) {
        if (cMdfCanFrameColumns::fits(group)) {
          if (!decodeStraight(group, rows)) return false;
          continue;
        }
      }
      const std::unique_ptr<cMdfBusMsgContainer, WalkerCloser> container(
          cMdfBusMsgContainer_ctor(group));
      if (!container) return false;
      for (cMdfBusMsgContainer_iter step = cMdfBusMsgContainer_begin(container.get()); step.message;
           cMdfBusMsgContainer_next(&step)) {
        if (step.type == Table::kind && Table::keeps(*step.message)) {
          rows.append(Table::recordOf(*step.message));
        }
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The rows a filter keeps, from the merge: in time order already, and
// never decoded where the merge can seek past them. False when memory ran
// out.
template <class Table, class Rows>
bool mergeInto(cMdfMessageMerge* merge, Rows& rows) {
  try {
    cMdfRecord_type type = cMdfRecord_type_Invalid;
    for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge, &type));) {
      if (type == Table::kind && Table::keeps(*message)) rows.append(Table::recordOf(*message));
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The four tables: which messages they keep, how a row is copied, and their
// columns: the kind's field table (cBusMsgKinds.h), in its order (created
// in that order too). make.field<Type, member>(name) and make.payload(name)
// make the caller's columns.

#define COLUMN_FIELD(member, rule, Type, column, ...) \
  std::tuple{make.template field<Type, &Record::member>(column)},
#define COLUMN_PAYLOAD(member, rule, Type, column, ...) std::tuple{make.payload(column)},
#define COLUMNS_OF(KIND_FIELDS)                                                                 \
  template <class Make>                                                                         \
  static auto columns(const Make& make) {                                                       \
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

}  // namespace table
}  // namespace velquin

#endif
