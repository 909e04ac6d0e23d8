#include "VelquinModule.h"

#include "busMsgKindTable.h"
#include "cBusMsgWrapper.h"
#include "cIOWrapper.h"
#include "cMdfWrapper.h"
#include "cMdfWriterWrapper.h"
#include "cMessageIterator.h"
#include "pyDeferredError.h"
#include "pyMdfError.h"
#include "pyTypeSupport.h"

namespace {

const char* loggerMethodFor(cMdfSourceLogLevel level) {
  switch (level) {
    case cMdfSourceLogLevel_info:
      return "info";
    case cMdfSourceLogLevel_warning:
      return "warning";
    case cMdfSourceLogLevel_error:
      return "error";
    case cMdfSourceLogLevel_critical:
      return "critical";
    default:
      return "debug";
  }
}

// The core logs from inside its own calls; an exception must not pass through
// it, so a failing logger is parked and raised when the binding call returns.
// The interpreter lock is taken here because the core's functions may also be
// called directly (ctypes releases the lock around foreign calls).
void loggingWrapper(cMdfSourceLogLevel level, const char* text, size_t length, void* argument) {
  if (!Py_IsInitialized()) return;
  const PyGILState_STATE lock = PyGILState_Ensure();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  // an error being raised stays untouched
  auto* module = static_cast<VelquinModule*>(argument);
  deferPythonErrorsOf([&] { module->logMessage(level, text, length); });
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(lock);
}

}  // namespace

VelquinModule::VelquinModule() : Py::ExtensionModule<VelquinModule>("velquin"), m_logger() {
  if (!setupLogging()) throw Py::RuntimeError("Could not setup logging");
  cMdfWrapper::init_type();
  cBusMsgWrapper::init_type();
  cIOWrapper::init_type();
  cMessageIterator::init_type();
  cMdfWriterWrapper::init_type();
  add_varargs_method(
      "_csv_text", &VelquinModule::csvText,
      "_csv_text(schema, batch, header, bytearray): CSV text of an Arrow batch (velquin "
      "export) into the bytearray; the bytes written");
  add_varargs_method("_time_order", &VelquinModule::timeOrder,
                     "_time_order(times): the positions into the concatenated int64 nanosecond "
                     "times (NaT for none) in the fleet merge's time order, as an int64 array");
  initialize("");
  Py::Dict namespace_(moduleDictionary());
  namespace_["MdfFile"] = cMdfWrapper::type();
  registerMdfError(namespace_);
  namespace_["BusMsgWrapper"] = cBusMsgWrapper::type();
  namespace_["MESSAGE_FIELDS"] = messageFieldTable();
  namespace_["_MdfWriter"] = cMdfWriterWrapper::type();
}

// Runs only when the construction failed after the bridge was installed: the
// facility must not keep calling into a destroyed instance.
VelquinModule::~VelquinModule() { cMdfSourceLog_dropSink(this); }

bool VelquinModule::setupLogging() {
  PyObject* logging = PyImport_ImportModule("logging");
  if (!logging || logging == Py_None) {
    Py_XDECREF(logging);
    PyErr_Clear();
    return false;
  }
  PyObject* logger = PyObject_CallMethod(logging, "getLogger", "s", "velquin");
  Py_DECREF(logging);
  if (!logger || logger == Py_None) {
    Py_XDECREF(logger);
    PyErr_Clear();
    return false;
  }
  m_logger = Py::Object(logger, true);
  cMdfSourceLog_setSink(loggingWrapper, this);
  return true;
}

void VelquinModule::logMessage(cMdfSourceLogLevel level, const char* text, size_t length) {
  if (m_logger.isNull() || m_logger.isNone()) return;
  // Messages may quote bytes of the file, and a cut record may end inside a
  // character: neither may turn a log line into an exception.
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "backslashreplace");
  if (!decoded) throw Py::Exception();
  Py::Object argument(decoded, true);
  callObject(m_logger.getAttr(loggerMethodFor(level)), Py::TupleN(argument));
}
