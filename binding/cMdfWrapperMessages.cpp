// The message methods of MdfFile: iteration, the first measurement and the
// summary of the velquin command, each converting what the source's merge or
// walks (cMdfSource.h) give.

#include <vector>

#include "busMsgKindTable.h"
#include "cBusMsgWrapper.h"
#include "cMdfWrapper.h"
#include "cMessageIterator.h"
#include "messageFilterArgs.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMethodSupport.h"
#include "pyTypeSupport.h"
#include "velquin/cMdfSource.h"

namespace {

// Lets Ctrl-C end a long walk, and a file object's error end it at once.
bool interrupted() { return hasDeferredPythonError() || PyErr_CheckSignals() < 0; }

// A self-contained copy: its payload pointer points into the copy.
void copyMessage(const cBusMsg_s& message, cBusMsg_s& copy) {
  // The type is read through the can member before the kind is known, and picks the clone to use.
  // Types other than the three CAN ones take the default branch and are cloned as LIN messages.
  switch (message.can.type) {
    case cMdfRecord_type_CAN_DataFrame:
    case cMdfRecord_type_CAN_RemoteFrame:
      cCanMsg_clone(&message.can, &copy.can);
      break;
    case cMdfRecord_type_CAN_ErrorFrame:
      cCanErrorMsg_clone(&message.canError, &copy.canError);
      break;
    default:
      cLinMsg_clone(&message.lin, &copy.lin);
      break;
  }
  // Set after each of the clones, so the copy can be told apart through can.type in the same way
  // as the message it came from.
  copy.can.type = message.can.type;
}

}  // namespace

void cMdfWrapper::registerMessageMethods() {
  add_method("get_first_measurement",
             pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getFirstMeasurementTimeStamp>,
             METH_NOARGS, "Get the timestamp of the first measurement in the data");
  add_method("get_iterator", pyMethodSupport::varArgs<cMdfWrapper, &cMdfWrapper::getIterator>,
             METH_VARARGS, "Get iterator");
  add_method("_first_timestamp",
             pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getFirstTimestamp>, METH_NOARGS,
             "The earliest first message's time in seconds from the start, or None");
  add_method("_summary", pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::summarize>, METH_NOARGS,
             "Start time and message counts per data group (used by velquin info)");
}

// The core's kind bits (1 << record type) velquin/_selection.py worked out;
// only the kinds a message object shows can be selected.
uint32_t cMdfWrapper::kindsFrom(const Py::Object& bits) {
  // PyNumber_Index takes integer-like objects and refuses floats. The mask conversion keeps the
  // low bits instead of raising on overflow, so all bits set is also a valid result, and only a
  // pending Python error marks a failure. An argument of -1 therefore selects every kind in
  // cMdfBatch_everyKind.
  PyObject* number = PyNumber_Index(bits.ptr());
  if (!number) throw Py::Exception();
  const unsigned long value = PyLong_AsUnsignedLongMask(number);
  Py_DECREF(number);
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw Py::Exception();
  return static_cast<uint32_t>(value) & cMdfBatch_everyKind;
}

// get_iterator(kinds[, filter]): the core's kind bits and the filter as
// velquin/_selection.py and velquin/_filters.py make them.
Py::Object cMdfWrapper::getIterator(const Py::Tuple& args) {
  if (args.length() < 1 || args.length() > 2) {
    throw Py::TypeError("get_iterator takes the kinds' bits and a filter");
  }
  // The arguments are converted before the file is taken: the conversion can run Python code, and
  // a call from there back into this object would be refused while the file is in use.
  const uint32_t kinds = kindsFrom(args[0]);
  const MessageFilterArgs filter(args.length() == 2 ? args[1] : Py::None());
  const ExclusiveUse use(*this);
  cMdfSource::Merge merge = m_source->merge(kinds, cMdfMessageMerge_sortOutOfOrder);
  if (!merge) throw Py::MemoryError("Could not create the message merge");
  // Until release() below, the merge belongs to the local variable, so throwing here frees it.
  if (filter.filter() && !cMdfMessageMerge_setFilter(merge.get(), filter.filter())) {
    throw Py::MemoryError("Could not set the message filter");
  }
  // Ownership of the merge passes to the iterator, which also gets this wrapper because it reads
  // its messages through nextMessagesOf.
  return cMessageIterator::create(self(), *this, merge.release());
}

// Fills a whole batch under one hold of the file and at most one release of the interpreter lock,
// rather than paying for both per message. With capacity 2 and three messages left, successive
// calls return 2, 1 and 0.
size_t cMdfWrapper::nextMessagesOf(cMdfMessageMerge* merge, cBusMsg_s* out, size_t capacity) {
  const ExclusiveUse use(*this);
  CoreCallScope scope;
  size_t count = 0;
  {
    const GilRelease released(readsWithoutPython());
    cMdfRecord_type type = cMdfRecord_type_Invalid;
    // The capacity test must come first: with a full batch, asking the merge for another message
    // would take one that is never copied out.
    for (const cBusMsg_s* message;
         count < capacity && (message = cMdfMessageMerge_next(merge, &type));) {
      copyMessage(*message, out[count++]);
    }
  }
  // Raised only after the block above has ended, since a Python exception needs the interpreter
  // lock back.
  scope.raiseParked();
  return count;
}

// Takes no ExclusiveUse of its own, so callers must already hold one. They must look at found and
// not at the value, because 0.0 is also a valid time for a first message.
double cMdfWrapper::earliestFirstTimestamp(bool* found) const {
  CoreCallScope scope;
  double earliest = 0.0;
  bool noMemory = false;
  *found = m_source->earliestFirstTime(&earliest, &noMemory);
  if (noMemory) throw Py::MemoryError("Could not create message container");
  scope.raiseParked();
  return earliest;
}

Py::Object cMdfWrapper::getFirstMeasurementTimeStamp() const {
  const ExclusiveUse use(*this);
  bool found = false;
  const double earliest = earliestFirstTimestamp(&found);
  if (!found) throw Py::RuntimeError("No valid records in file");
  // Both terms are in seconds and the result is a float in nanoseconds: a start of 1700000000.0
  // and a first message at 0.5 give 1.7000000005e18.
  return Py::Float((m_source->startTimeSeconds() + earliest) * 1e9);
}

Py::Object cMdfWrapper::getFirstTimestamp() const {
  const ExclusiveUse use(*this);
  bool found = false;
  const double earliest = earliestFirstTimestamp(&found);
  return found ? Py::Object(Py::Float(earliest)) : Py::None();
}

Py::Object cMdfWrapper::summarize() const {
  const ExclusiveUse use(*this);
  std::vector<cMdfSourceGroupCount> counts;
  CoreCallScope scope;
  // The interpreter lock stays held during the walk because interrupted() calls into Python. A
  // walk that it stops is noticed through the parked or pending error below, not through the
  // returned value.
  const cMdfSourceWalk walk = m_source->countRecords(&counts, interrupted);
  if (walk == cMdfSourceWalk::noMemory) throw Py::MemoryError("Could not create message container");
  scope.raiseParked();
  if (PyErr_Occurred()) throw Py::Exception();  // the signal's handler raised
  Py::List groups;
  for (const cMdfSourceGroupCount& count : counts) {
    Py::Dict perKind;
    // Relies on the four record types being consecutive from cMdfRecord_type_CAN_DataFrame on, in
    // the order of perKind: index 0 is that type and index 3 the type three above it.
    for (int kind = 0; kind < 4; ++kind) {
      perKind[kindNameOf(kind + cMdfRecord_type_CAN_DataFrame)] =
          Py::Long(static_cast<unsigned long long>(count.perKind[kind]));
    }
    Py::Dict entry;
    entry["counts"] = perKind;
    entry["undecoded"] = Py::Long(static_cast<unsigned long long>(count.undecoded));
    groups.append(entry);
  }
  Py::Dict summary;
  summary["start_time"] = Py::Float(m_source->startTimeSeconds());
  summary["data_groups"] = groups;
  return summary;
}
