// MdfFile's pandas export: every message of one kind as a DataFrame, one row
// per message in time order, indexed by absolute UTC time. The file is decoded
// once straight into column vectors, put in time order by one permutation
// when it is not already, and copied into numpy arrays; only the payload
// column may cost Python objects per row (see Payload).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "absoluteMicros.h"
#include "cMdfDataFrameColumns.h"
#include "cMdfWrapper.h"
#include "messageFilterArgs.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMethodSupport.h"
#include "pyNumpyHelpers.h"
#include "pyTypeSupport.h"
#include "velquin/cBusMsgKinds.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBusMsgContainer.h"
#include "velquin/cMdfCanFrameColumns.h"
#include "velquin/cMdfMessageMerge.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfSource.h"
#include "velquin/cMdfTimeOrder.h"

namespace {

// ---------------------------------------------------------------------------
// Collecting the messages

using dataframe::Order;
using dataframe::Payload;

using dataframe::Stated;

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

// The rows a data group's channel groups of this kind say they hold, each
// count believed only as far as the data block has room for its records,
// and their payload bytes: the counts only size the arrays, and a damaged
// one must not allocate more than the file holds.
Stated statedRows(const cMdfBlock_DG_t& group, cMdfRecord_type kind) {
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

constexpr auto earlier = cMdfMessageMerge_earlier;

// The time stamps and the columns of the kept messages, in file order, and
// whether that already is time order (checked while they arrive).
template <class Table>
struct Rows {
  dataframe::ArrayAppendable<double> times;
  decltype(Table::columns()) columns = Table::columns();
  bool inTimeOrder = true;
  double last = -INFINITY;
  std::vector<size_t> runStarts;  // the first row of each data group's rows
  // Faults the arrays' pages in while the rows are decoded into them; last,
  // so that it stops before the arrays may go.
  std::unique_ptr<BackgroundPrefault> pages;

  // Makes the arrays: with the interpreter lock.
  void reserve(const Stated& stated, Payload payload) {
    dataframe::ColumnBlock handed;
    dataframe::ColumnBlock scratch;
    const auto allocate = [&] {
      // The time stamps' array becomes the index's microseconds in place.
      times.allocate(handed, stated.rows, NumpyDataTypes_Datetime64us);
      std::apply([&](auto&... column) { (column.reserve(stated, handed, scratch, payload), ...); },
                 columns);
    };
    allocate();
    handed.make();
    scratch.make();
    allocate();
    pages = std::make_unique<BackgroundPrefault>(
        std::vector<BackgroundPrefault::Stretch>{handed.stretch(), scratch.stretch()});
  }
  void decoded() { pages.reset(); }
  void append(const typename Table::Record& record) {
    inTimeOrder &= !earlier(record.timestamp, last);
    last = record.timestamp;
    times.append(record.timestamp);
    std::apply([&](auto&... column) { (column.append(record), ...); }, columns);
  }
  void reorder(const Order& order) {
    times.reorder(order);
    std::apply([&](auto&... column) { (column.reorder(order), ...); }, columns);
  }
  // After a decoder wrote `count` time stamps in place at `written`.
  void checkOrder(const double* written, size_t count) {
    for (size_t row = 0; row < count; ++row) {
      inTimeOrder &= !earlier(written[row], last);
      last = written[row];
    }
  }
};

// ---------------------------------------------------------------------------
// Plain CAN groups: decoded straight into the columns

using dataframe::FieldColumn;
using dataframe::PayloadColumn;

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
#define RUN(role, ...) VELQUIN_BY_ROLE(RUN, role, __VA_ARGS__)
#define RUN_time VELQUIN_SKIP
#define RUN_field RUN_SLOT
#define RUN_payload VELQUIN_SKIP
#define RUN_hidden VELQUIN_SKIP
  VELQUIN_CAN_DATA_FRAME_FIELDS(RUN)
#undef RUN_hidden
#undef RUN_payload
#undef RUN_field
#undef RUN_time
#undef RUN
#undef RUN_SLOT
}

// Rows decoded per call: the time-order check and the bookkeeping run once
// per this many rows.
constexpr size_t kRunRows = 4096;

// How many rows every column has room for, at least one.
template <class Table>
size_t roomForRows(Rows<Table>& rows) {
  size_t room = rows.times.roomLeft();
  const auto fewest = [&](auto& column) {
    if constexpr (std::is_same_v<std::decay_t<decltype(column)>, PayloadColumn>) {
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
  if constexpr (std::is_same_v<Column, PayloadColumn>) {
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
  if constexpr (std::is_same_v<Column, PayloadColumn>) {
    column.bytes().added(payloadBytes);
    column.ends().added(count);
  } else {
    column.values().added(count);
  }
}

// False when memory ran out.
template <class Table>
bool decodeStraight(cMdfBlock_DG_t* group, Rows<Table>& rows) {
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
template <class Table>
bool walkInto(const std::vector<cMdfBlock_DG_t*>& groups, Rows<Table>& rows) {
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
      const cMdfSource::Walker container = cMdfSource::walker(group);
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

template <class Table>
Stated statedRowsOf(const std::vector<cMdfBlock_DG_t*>& groups) {
  Stated stated;
  for (const cMdfBlock_DG_t* group : groups) {
    const Stated ofGroup = statedRows(*group, Table::kind);
    stated.rows += ofGroup.rows;
    stated.payloadBytes += ofGroup.payloadBytes;
  }
  return stated;
}

// The rows a filter keeps, from the merge: in time order already, and
// never decoded where the merge can seek past them. False when memory ran
// out.
template <class Table>
bool mergeInto(cMdfMessageMerge* merge, Rows<Table>& rows) {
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

template <class Table>
void collect(const cMdfSource& source, Rows<Table>& rows, Payload payload, bool withoutPython,
             const cMdfMessageFilter* filter) {
  const std::vector<cMdfBlock_DG_t*> groups = source.dataGroups();
  cMdfSource::Merge merge;
  if (filter != nullptr) {
    merge = source.merge(1u << Table::kind, cMdfMessageMerge_sortOutOfOrder);
    if (!merge || !cMdfMessageMerge_setFilter(merge.get(), filter)) {
      throw Py::MemoryError("Could not create the message merge");
    }
  }
  // What a filter keeps is unknown ahead: its rows grow as they arrive.
  rows.reserve(filter ? Stated{} : statedRowsOf<Table>(groups), payload);
  CoreCallScope scope;
  bool complete;
  {
    const GilRelease released(withoutPython);
    complete = merge ? mergeInto(merge.get(), rows) : walkInto(groups, rows);
    rows.decoded();
  }
  scope.raiseParked();
  if (!complete) throw Py::MemoryError("Could not collect the messages");
}

// The row order that sorts by time, or nothing when the rows already are in
// order (see velquin::table::timeOrder): equal time stamps keep the order of
// the data groups and of their records, as get_iterator does.
template <class Table>
Order timeOrder(Rows<Table>& rows) {
  if (rows.inTimeOrder) return {};
  const double* times = rows.times.data();
  return velquin::table::timeOrder(rows.times.size(), rows.runStarts,
                                   [times](size_t row) { return times[row]; });
}

// ---------------------------------------------------------------------------
// The four tables: which messages they keep, how a row is copied, and their
// columns: the kind's field table (cBusMsgKinds.h), in its order (created
// in that order too).

#define COLUMN_FIELD(member, rule, Type, column, ...) \
  std::tuple{FieldColumn<Type, &Record::member>(column)},
#define COLUMN_PAYLOAD(member, rule, Type, column, ...) std::tuple{PayloadColumn(column)},
#define COLUMN(role, ...) VELQUIN_BY_ROLE(COLUMN, role, __VA_ARGS__)
#define COLUMN_time VELQUIN_SKIP
#define COLUMN_field COLUMN_FIELD
#define COLUMN_payload COLUMN_PAYLOAD
#define COLUMN_hidden VELQUIN_SKIP
#define COLUMNS_OF(KIND_FIELDS) \
  static auto columns() { return std::tuple_cat(KIND_FIELDS(COLUMN) std::tuple<>()); }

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
#undef COLUMN_hidden
#undef COLUMN_payload
#undef COLUMN_field
#undef COLUMN_time
#undef COLUMN
#undef COLUMN_PAYLOAD
#undef COLUMN_FIELD

// ---------------------------------------------------------------------------
// Assembling the DataFrame: velquin/_tables.py, which get_signals shares

// The absolute times as datetime64[us]. The time stamps were written into a
// datetime64[us] array as doubles; each element becomes its microseconds in
// place, so the index needs no array of its own.
Py::Object absoluteMicrosOf(dataframe::ArrayAppendable<double>& times,
                            const AbsoluteMicros& absolute) {
  const Py::Object micros = times.toArray();
  const size_t rows = times.size();
  uint8_t* bytes =
      rows > 0 ? reinterpret_cast<uint8_t*>(numpyGetDataPointer<uint64_t>(micros)) : nullptr;
  for (size_t row = 0; row < rows; ++row) {
    double time;
    std::memcpy(&time, bytes + row * sizeof time, sizeof time);
    const int64_t value = absolute.of(time);
    std::memcpy(bytes + row * sizeof value, &value, sizeof value);
  }
  return micros;
}

template <class Table>
Py::Object dataFrameOf(const cMdfSource& source, Payload payload, bool withoutPython,
                       const cMdfMessageFilter* filter) {
  Rows<Table> rows;
  collect<Table>(source, rows, payload, withoutPython, filter);
  const Order order = timeOrder(rows);
  if (!order.empty()) rows.reorder(order);

  const Py::Object micros = absoluteMicrosOf(rows.times, AbsoluteMicros(source.startTimeNs()));
  Py::List names;
  Py::List arrays;
  std::apply(
      [&](auto&... column) {
        ((names.append(Py::String(column.name())), arrays.append(column.toArray(payload))), ...);
      },
      rows.columns);
  // The arrays are fresh and the table's alone: the DataFrame takes them
  // without a copy.
  const Py::Object assemble = importModule("velquin._tables").getAttr("data_frame");
  return callObject(assemble, Py::TupleN(micros, names, arrays));
}

// The keywords of a table method: the payload kind, and the filter as
// velquin/_filters.py normalizes it.
struct TableArgs {
  Payload payload;
  Py::Object filter;
};

TableArgs tableArgsFrom(const Py::Tuple& args, const Py::Dict& kwds) {
  static const char* keywords[] = {"payload", "filter", nullptr};
  const char* text = "list";
  PyObject* filter = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args.ptr(), kwds.ptr(), "|$sO:get_data_frame",
                                   const_cast<char**>(keywords), &text, &filter)) {
    throw Py::Exception();
  }
  const std::string name(text);
  const Py::Object normalized(filter);
  if (name == "list") return {Payload::list, normalized};
  if (name == "bytes") return {Payload::bytes, normalized};
  if (name == "arrow") return {Payload::arrow, normalized};
  throw Py::ValueError("payload must be \"list\", \"bytes\" or \"arrow\"");
}

template <class Table>
Py::Object tableFor(const cMdfSource& source, const Py::Tuple& args, const Py::Dict& kwds,
                    bool withoutPython) {
  const TableArgs table = tableArgsFrom(args, kwds);
  const MessageFilterArgs filter(table.filter);
  return dataFrameOf<Table>(source, table.payload, withoutPython, filter.filter());
}

// Whether numpy and pandas can be imported, found without importing them:
// importing pandas takes most of a second, which `import velquin` and the
// velquin command should not pay. They are imported by the first DataFrame
// call.
bool optionalModulesFound() {
  const Py::Module util = importModule("importlib.util");
  const Py::Object findSpec = util.getAttr("find_spec");
  for (const char* name : {"numpy", "pandas"}) {
    PyObject* moduleLocation = PyObject_CallFunction(findSpec.ptr(), "s", name);
    if (!moduleLocation) {
      PyErr_Clear();
      return false;
    }
    const bool found = moduleLocation != Py_None;
    Py_DECREF(moduleLocation);
    if (!found) return false;
  }
  return true;
}

}  // namespace

Py::Object cMdfWrapper::getDataFrame_CAN_DataFrame(const Py::Tuple& args, const Py::Dict& kwds) {
  const ExclusiveUse use(*this);
  return tableFor<CanDataFrameTable>(*m_source, args, kwds, readsWithoutPython());
}

Py::Object cMdfWrapper::getDataFrame_CAN_ErrorFrame(const Py::Tuple& args, const Py::Dict& kwds) {
  const ExclusiveUse use(*this);
  return tableFor<CanErrorFrameTable>(*m_source, args, kwds, readsWithoutPython());
}

Py::Object cMdfWrapper::getDataFrame_CAN_RemoteFrame(const Py::Tuple& args, const Py::Dict& kwds) {
  const ExclusiveUse use(*this);
  return tableFor<CanRemoteFrameTable>(*m_source, args, kwds, readsWithoutPython());
}

Py::Object cMdfWrapper::getDataFrame_LIN_Frame(const Py::Tuple& args, const Py::Dict& kwds) {
  const ExclusiveUse use(*this);
  return tableFor<LinFrameTable>(*m_source, args, kwds, readsWithoutPython());
}

Py::Object cMdfWrapper::getDataFrameNotAvailable(const Py::Tuple&, const Py::Dict&) {
  PySys_WriteStdout(
      "Export to dataframe is not available. Ensure that numpy and pandas are installed.\n");
  return Py::None();
}

// Decided once, when the type is set up: numpy or pandas installed later in
// the same process changes nothing.
void cMdfWrapper::registerDataFrameMethods() {
  static const char* const kCanDoc = "Get data frame over CAN records";
  if (!optionalModulesFound()) {
    add_method(
        "get_data_frame",
        pyMethodSupport::keywordMethod<cMdfWrapper, &cMdfWrapper::getDataFrameNotAvailable>(),
        METH_VARARGS | METH_KEYWORDS, kCanDoc);
    return;
  }
  using pyMethodSupport::keywordMethod;
  constexpr int kFlags = METH_VARARGS | METH_KEYWORDS;
  add_method("get_data_frame",
             keywordMethod<cMdfWrapper, &cMdfWrapper::getDataFrame_CAN_DataFrame>(), kFlags,
             kCanDoc);
  add_method("get_data_frame_can",
             keywordMethod<cMdfWrapper, &cMdfWrapper::getDataFrame_CAN_DataFrame>(), kFlags,
             kCanDoc);
  add_method("get_data_frame_can_error",
             keywordMethod<cMdfWrapper, &cMdfWrapper::getDataFrame_CAN_ErrorFrame>(), kFlags,
             "Get data frame over CAN error records");
  add_method("get_data_frame_can_remote",
             keywordMethod<cMdfWrapper, &cMdfWrapper::getDataFrame_CAN_RemoteFrame>(), kFlags,
             "Get data frame over CAN remote frames");
  add_method("get_data_frame_lin",
             keywordMethod<cMdfWrapper, &cMdfWrapper::getDataFrame_LIN_Frame>(), kFlags,
             "Get data frame over LIN records");
}
