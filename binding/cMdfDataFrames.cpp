// MdfFile's pandas export: every message of one kind as a DataFrame, one row
// per message in time order, indexed by absolute UTC time. The core fills
// the table's columns (velquin/cMdfDataFrameTables.h) in memory lent here
// as numpy arrays, which the DataFrame then takes as they are; only the
// payload column may cost Python objects per row (see Payload).

#include <memory>
#include <string>
#include <tuple>

#include "cMdfDataFrameColumns.h"
#include "cMdfWrapper.h"
#include "messageFilterArgs.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMethodSupport.h"
#include "pyTypeSupport.h"
#include "velquin/cMdfDataFrameTables.h"
#include "velquin/cMdfSource.h"

namespace {

using dataframe::Payload;
using dataframe::TableMemory;
using velquin::table::CanDataFrameTable;
using velquin::table::CanErrorFrameTable;
using velquin::table::CanRemoteFrameTable;
using velquin::table::DataFrameRows;
using velquin::table::LinFrameTable;
using velquin::table::TableArrayRole;

template <class Column>
Py::Object arrayOf(Column& column, const TableMemory& memory) {
  if constexpr (Column::kPayload) {
    return memory.payloadOf(column.bytes(), column.ends());
  } else {
    return memory.arrayOf(column.values(), TableArrayRole::field,
                          dataframe::numpyTypeOf<typename Column::Type>());
  }
}

// The table, assembled by velquin/_tables.py, which get_signals shares.
template <class Table>
Py::Object dataFrameOf(const cMdfSource& source, Payload payload, bool withoutPython,
                       const cMdfMessageFilter* filter) {
  DataFrameRows<Table> rows;
  TableMemory memory(payload);
  memory.lend(rows, velquin::table::statedRows(source, Table::kind, filter));
  CoreCallScope scope;
  bool complete;
  {
    const GilRelease released(withoutPython);
    std::unique_ptr<BackgroundPrefault> pages = memory.prefault();
    complete = velquin::table::fillInTimeOrder(source, filter, rows);
    // Stopped at once: what the rows did not reach (payload room a stated
    // count promised) need never be backed.
    pages.reset();
    velquin::table::toAbsoluteMicros(rows.times, source.startTimeNs());
  }
  scope.raiseParked();
  if (!complete) throw Py::MemoryError("Could not collect the messages");

  // The time stamps became the index's microseconds in place.
  const Py::Object micros =
      memory.arrayOf(rows.times, TableArrayRole::time, NumpyDataTypes_Datetime64us);
  Py::List names;
  Py::List arrays;
  std::apply(
      [&](auto&... column) {
        ((names.append(Py::String(column.name())), arrays.append(arrayOf(column, memory))), ...);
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
