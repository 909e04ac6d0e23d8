// MdfFile's pandas export: every message of one kind as a DataFrame, one row
// per message in time order, indexed by absolute UTC time. The file is decoded
// once into plain record copies; the typed columns are numpy arrays written in
// place, so only the payload column costs Python objects per row.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "cMdfWrapper.h"
#include "pyDeferredError.h"
#include "pyMethodSupport.h"
#include "pyNumpyHelpers.h"
#include "pyTypeSupport.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBusMsgContainer.h"

namespace {

// ---------------------------------------------------------------------------
// Collecting the messages

struct ContainerCloser {
  void operator()(cMdfBusMsgContainer* container) const { cMdfBusMsgContainer_dtor(container); }
};
using Container = std::unique_ptr<cMdfBusMsgContainer, ContainerCloser>;

bool holdsKind(const cMdfBlock_DG_t& group, cMdfRecord_type kind) {
  for (const auto& entry : group.recordMap) {
    if (entry.second.messageType == kind) return true;
  }
  return false;
}

// The copies are moved around by the vector, so their `data` pointers go
// stale: the export reads the payload from dataBytes only.
template <class Table>
std::vector<typename Table::Record> collect(cMdf* file) {
  std::vector<typename Table::Record> rows;
  const cdeq_cMdfBlockP* groups = cMdf_getDataGroups(file);
  if (!groups) return rows;
  CoreCallScope scope;
  for (const cMdfBlockRef& block : *groups) {
    cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t_mut(block.get());
    if (!group || !holdsKind(*group, Table::kind)) continue;
    {
      Container container(cMdfBusMsgContainer_ctor(group));
      if (!container) throw Py::MemoryError("Could not create message container");
      for (cMdfBusMsgContainer_iter step = cMdfBusMsgContainer_begin(container.get()); step.message;
           cMdfBusMsgContainer_next(&step)) {
        if (step.type != Table::kind || !Table::keeps(*step.message)) continue;
        rows.emplace_back();  // value-initialised: a zeroed record
        Table::copy(*step.message, rows.back());
      }
    }
    scope.raiseParked();
  }
  return rows;
}

// A strict weak order even for NaN time stamps (those go last), which the
// sort needs to stay within the vector. Stable, so equal time stamps keep the
// order of the data groups and of their records, as get_iterator does.
template <class Record>
void sortByTime(std::vector<Record>& rows) {
  const auto earlier = [](const Record& lhs, const Record& rhs) {
    if (std::isnan(lhs.timestamp)) return false;
    return std::isnan(rhs.timestamp) || lhs.timestamp < rhs.timestamp;
  };
  if (!std::is_sorted(rows.begin(), rows.end(), earlier)) {
    std::stable_sort(rows.begin(), rows.end(), earlier);
  }
}

// ---------------------------------------------------------------------------
// Time stamps

uint64_t startTimeNsOf(const cMdf* file) {
  const cMdfBlock_ID_t* identification = carc_cMdfBlock_to_cMdfBlock_ID_t(file->root);
  if (!identification) return 0;
  const cMdfBlock_HD_t* header = cMdfBlock_t_to_cMdfBlock_HD_t(identification->headerBlock.get());
  return header ? header->startTimeNs : 0;
}

constexpr int64_t kNotATime = std::numeric_limits<int64_t>::min();  // numpy's NaT

int64_t floorDivide(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// The absolute time in whole microseconds, computed in integers: start time
// and offset are each exact in nanoseconds, so the sum rounds correctly,
// which adding the two as seconds in a double does not (at today's epoch
// offsets a double is only good to a quarter microsecond). A time stamp that
// is not finite or lies hundreds of years away becomes NaT.
class AbsoluteMicros {
 public:
  explicit AbsoluteMicros(uint64_t startNs)
      : m_startUs(static_cast<int64_t>(startNs / 1000)),
        m_startRemainderNs(static_cast<int64_t>(startNs % 1000)) {}

  int64_t of(double seconds) const {
    const double offsetNs = std::nearbyint(seconds * 1e9);
    if (!(std::fabs(offsetNs) <= kLimitNs)) return kNotATime;  // also NaN
    const int64_t totalNs = m_startRemainderNs + static_cast<int64_t>(offsetNs);
    return m_startUs + floorDivide(totalNs + 500, 1000);
  }

 private:
  static constexpr double kLimitNs = 9e18;
  int64_t m_startUs;
  int64_t m_startRemainderNs;
};

// ---------------------------------------------------------------------------
// Columns

class Column {
 public:
  Column(const char* name, NumpyDataTypes type, size_t length)
      : m_name(name), m_array(numpyCreateArray(static_cast<long>(length), type)) {}
  const char* name() const { return m_name; }
  const Py::Object& array() const { return m_array; }

 private:
  const char* m_name;
  Py::Object m_array;
};

template <class T, NumpyDataTypes Type>
class TypedColumn : public Column {
 public:
  TypedColumn(const char* name, size_t length)
      : Column(name, Type, length), m_data(numpyGetDataPointer<T>(array())) {}
  T& operator[](size_t row) { return m_data[row]; }

 private:
  T* m_data;
};

using MicrosColumn = TypedColumn<uint64_t, NumpyDataTypes_Datetime64us>;

template <class T>
constexpr NumpyDataTypes numpyTypeOf();
template <>
constexpr NumpyDataTypes numpyTypeOf<bool>() {
  return NumpyDataTypes_Bool;
}
template <>
constexpr NumpyDataTypes numpyTypeOf<uint8_t>() {
  return NumpyDataTypes_Uint8;
}
template <>
constexpr NumpyDataTypes numpyTypeOf<uint32_t>() {
  return NumpyDataTypes_Uint32;
}

// A column of T holding one field of every row's record; a wider field (the
// data length, the error type) keeps its low bits. The field is part of the
// type, so filling a row reads it at a fixed offset.
template <class T, auto field>
class FieldColumn : public TypedColumn<T, numpyTypeOf<T>()> {
 public:
  FieldColumn(const char* name, size_t length) : TypedColumn<T, numpyTypeOf<T>()>(name, length) {}
  template <class Record>
  void fill(size_t row, const Record& message) {
    (*this)[row] = static_cast<T>(message.*field);
  }
};

// The payload, one list of ints per row.
class PayloadColumn : public Column {
 public:
  PayloadColumn(const char* name, size_t length) : Column(name, NumpyDataTypes_Object, length) {}

  template <class Record>
  void fill(size_t row, const Record& message) {
    const uint64_t count = std::min<uint64_t>(message.dataLength, sizeof message.dataBytes);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list) throw Py::Exception();
    const Py::Object owner(list, true);
    for (size_t i = 0; i < count; ++i) {
      PyObject* value = PyLong_FromLong(message.dataBytes[i]);
      if (!value) throw Py::Exception();
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value);
    }
    // A list of ints is in no reference cycle. Left tracked, a million new
    // lists make the cyclic collector walk all of them again and again, which
    // cost more than the rest of the export together.
    PyObject_GC_UnTrack(list);
    if (PySequence_SetItem(array().ptr(), static_cast<Py_ssize_t>(row), list) < 0) {
      throw Py::Exception();
    }
  }
};

// ---------------------------------------------------------------------------
// The three tables: which messages they keep, how a row is copied, and their
// columns in the DataFrame's order (created in that order too).

struct CanDataFrameTable {
  using Record = cCanMsg;
  static constexpr cMdfRecord_type kind = cMdfRecord_type_CAN_DataFrame;
  static bool keeps(const cBusMsg_s& message) { return !message.can.remote; }
  static void copy(const cBusMsg_s& message, Record& row) { cCanMsg_clone(&message.can, &row); }

  static auto columns(size_t n) {
    return std::tuple{FieldColumn<uint8_t, &Record::busChannel>("BusChannel", n),
                      FieldColumn<uint32_t, &Record::id>("ID", n),
                      FieldColumn<bool, &Record::ide>("IDE", n),
                      FieldColumn<uint8_t, &Record::dlc>("DLC", n),
                      FieldColumn<uint8_t, &Record::dataLength>("DataLength", n),
                      FieldColumn<bool, &Record::dir>("Dir", n),
                      FieldColumn<bool, &Record::edl>("EDL", n),
                      FieldColumn<bool, &Record::esi>("ESI", n),
                      FieldColumn<bool, &Record::brs>("BRS", n),
                      PayloadColumn("DataBytes", n)};
  }
};

struct CanErrorFrameTable {
  using Record = cCanErrorMsg;
  static constexpr cMdfRecord_type kind = cMdfRecord_type_CAN_ErrorFrame;
  static bool keeps(const cBusMsg_s&) { return true; }
  static void copy(const cBusMsg_s& message, Record& row) {
    cCanErrorMsg_clone(&message.canError, &row);
  }

  static auto columns(size_t n) {
    return std::tuple{FieldColumn<uint8_t, &Record::busChannel>("BusChannel", n),
                      FieldColumn<uint8_t, &Record::errorType>("ErrorType", n)};
  }
};

struct LinFrameTable {
  using Record = cLinMsg;
  static constexpr cMdfRecord_type kind = cMdfRecord_type_LIN_Frame;
  static bool keeps(const cBusMsg_s&) { return true; }
  static void copy(const cBusMsg_s& message, Record& row) { cLinMsg_clone(&message.lin, &row); }

  static auto columns(size_t n) {
    return std::tuple{
        FieldColumn<uint8_t, &Record::busChannel>("BusChannel", n),
        FieldColumn<uint32_t, &Record::id>("ID", n),
        FieldColumn<uint8_t, &Record::receivedDataByteCount>("ReceivedDataBytesCount", n),
        FieldColumn<uint8_t, &Record::dataLength>("DataLength", n),
        FieldColumn<bool, &Record::dir>("Dir", n),
        PayloadColumn("DataBytes", n)};
  }
};

// ---------------------------------------------------------------------------
// Assembling the DataFrame

Py::Object callWithKeywords(const Py::Object& callable, const Py::Tuple& args,
                            const Py::Dict& keywords) {
  PyObject* result = PyObject_Call(callable.ptr(), args.ptr(), keywords.ptr());
  if (!result) throw Py::Exception();
  return Py::Object(result, true);
}

Py::Object utcIndexOf(const Py::Module& pandas, const Column& micros) {
  Py::Dict keywords;
  keywords["tz"] = importModule("datetime").getAttr("timezone").getAttr("utc");
  Py::Object index =
      callWithKeywords(pandas.getAttr("DatetimeIndex"), Py::TupleN(micros.array()), keywords);
  index.setAttr("name", Py::String("TimeStamp"));
  return index;
}

template <class Table>
Py::Object dataFrameOf(cMdf* file) {
  std::vector<typename Table::Record> rows = collect<Table>(file);
  sortByTime(rows);
  const AbsoluteMicros absolute(startTimeNsOf(file));
  const Py::Module pandas = importModule("pandas");

  const size_t n = rows.size();
  MicrosColumn micros("TimeStamp", n);
  auto columns = Table::columns(n);
  for (size_t row = 0; row < n; ++row) {
    micros[row] = static_cast<uint64_t>(absolute.of(rows[row].timestamp));
    const auto& record = rows[row];
    std::apply([&](auto&... column) { (column.fill(row, record), ...); }, columns);
  }
  rows = {};  // the arrays hold everything now

  Py::Dict keywords;
  keywords["index"] = utcIndexOf(pandas, micros);
  const Py::Object table = callWithKeywords(pandas.getAttr("DataFrame"), Py::Tuple(), keywords);
  const Py::Object insert = table.getAttr("insert");
  long position = 0;
  const auto append = [&](const Column& column) {
    callObject(insert, Py::TupleN(Py::Long(position++), Py::String(column.name()), column.array()));
  };
  std::apply([&](const auto&... column) { (append(column), ...); }, columns);
  return table;
}

bool optionalModulesImport() {
  for (const char* name : {"numpy", "pandas", "datetime"}) {
    PyObject* module = PyImport_ImportModule(name);
    if (!module) {
      PyErr_Clear();
      return false;
    }
    Py_DECREF(module);
  }
  return true;
}

}  // namespace

Py::Object cMdfWrapper::getDataFrame_CAN_DataFrame() const {
  const ExclusiveUse use(*this);
  return dataFrameOf<CanDataFrameTable>(m_file.get());
}

Py::Object cMdfWrapper::getDataFrame_CAN_ErrorFrame() const {
  const ExclusiveUse use(*this);
  return dataFrameOf<CanErrorFrameTable>(m_file.get());
}

Py::Object cMdfWrapper::getDataFrame_LIN_Frame() const {
  const ExclusiveUse use(*this);
  return dataFrameOf<LinFrameTable>(m_file.get());
}

Py::Object cMdfWrapper::getDataFrameNotAvailable() const {
  PySys_WriteStdout(
      "Export to dataframe is not available. Ensure that numpy and pandas are installed.\n");
  return Py::None();
}

// Decided once, when the type is set up: numpy or pandas installed later in
// the same process changes nothing.
void cMdfWrapper::registerDataFrameMethods() {
  static const char* const kCanDoc = "Get data frame over CAN records";
  if (!optionalModulesImport()) {
    add_method("get_data_frame",
               pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getDataFrameNotAvailable>,
               METH_NOARGS, kCanDoc);
    return;
  }
  add_method("get_data_frame",
             pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getDataFrame_CAN_DataFrame>,
             METH_NOARGS, kCanDoc);
  add_method("get_data_frame_can",
             pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getDataFrame_CAN_DataFrame>,
             METH_NOARGS, kCanDoc);
  add_method("get_data_frame_can_error",
             pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getDataFrame_CAN_ErrorFrame>,
             METH_NOARGS, "Get data frame over CAN error records");
  add_method("get_data_frame_lin",
             pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getDataFrame_LIN_Frame>,
             METH_NOARGS, "Get data frame over LIN records");
}
