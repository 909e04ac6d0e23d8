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
#include "velquin/cMdfDataFrameTables.h"
#include "velquin/cMdfSource.h"
#include "velquin/cMdfTimeOrder.h"

namespace {

// ---------------------------------------------------------------------------
// Collecting the messages

using dataframe::Order;
using dataframe::Payload;

using velquin::table::CanDataFrameTable;
using velquin::table::CanErrorFrameTable;
using velquin::table::CanRemoteFrameTable;
using velquin::table::LinFrameTable;
using velquin::table::Stated;

constexpr auto earlier = cMdfMessageMerge_earlier;

// The time stamps and the columns of the kept messages, in file order, and
// whether that already is time order (checked while they arrive).
// The columns of a table, as the binding holds them until they are arrays.
struct MakeColumns {
  template <class T, auto member>
  dataframe::FieldColumn<T, member> field(const char* name) const {
    return dataframe::FieldColumn<T, member>(name);
  }
  dataframe::PayloadColumn payload(const char* name) const {
    return dataframe::PayloadColumn(name);
  }
};

template <class Table>
struct Rows {
  dataframe::ArrayAppendable<double> times;
  decltype(Table::columns(MakeColumns{})) columns = Table::columns(MakeColumns{});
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
  rows.reserve(filter ? Stated{} : velquin::table::statedRowsOf(groups, Table::kind), payload);
  CoreCallScope scope;
  bool complete;
  {
    const GilRelease released(withoutPython);
    complete = merge ? velquin::table::mergeInto<Table>(merge.get(), rows)
                     : velquin::table::walkInto<Table>(groups, rows);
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
