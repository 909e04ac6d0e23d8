#include "pyMdfError.h"

#include <cstring>
#include <string>

#include "velquin/cMdfSourceLog.h"
#include "velquin/cReason.h"

namespace {

PyObject* g_mdfErrorType = nullptr;

constexpr char kDoc[] =
    "A file or container that velquin refuses.\n\n"
    "str() is the fixed message (\"Could not open stream as MDF\", ...); the\n"
    "attribute ``reason`` says why: the block, its file offset and the cause;\n"
    "``filename`` names the file (None when the source names none). A note\n"
    "(shown in tracebacks) gives the reason, behind the file's name when known.";

// For a refusal whose site gave no reason: say at least where it stopped.
const char* reasonOrGeneric(const char* reason) {
  return reason && *reason ? reason : "no further detail from the reader";
}

}  // namespace

void registerMdfError(Py::Dict& moduleNamespace) {
  if (!g_mdfErrorType) {
    Py::Dict attributes;
    attributes["reason"] = Py::String("");
    attributes["filename"] = Py::None();
    g_mdfErrorType =
        PyErr_NewExceptionWithDoc("velquin.MdfError", kDoc, PyExc_RuntimeError, attributes.ptr());
    if (!g_mdfErrorType) throw Py::Exception();
  }
  moduleNamespace["MdfError"] = Py::Object(g_mdfErrorType);
}

void throwMdfError(const char* message, const char* reason) {
  const char* why = reasonOrGeneric(reason);
  cMdfSourceLog_write(cMdfSourceLogLevel_error, (std::string(message) + ": " + why).c_str());
  if (!g_mdfErrorType) throw Py::RuntimeError(message);
  PyObject* error = PyObject_CallFunction(g_mdfErrorType, "s", message);
  if (!error) throw Py::Exception();
  PyObject* reasonText =
      PyUnicode_DecodeUTF8(why, static_cast<Py_ssize_t>(std::strlen(why)), "backslashreplace");
  // The reason also as a note, so that an uncaught error shows it under its
  // message; velquin.MdfFile puts the file's name in front when it knows it.
  if (reasonText && PyObject_SetAttrString(error, "reason", reasonText) == 0) {
    PyObject* added = PyObject_CallMethod(error, "add_note", "O", reasonText);
    Py_XDECREF(added);
  }
  Py_XDECREF(reasonText);
  if (!PyErr_Occurred()) PyErr_SetObject(g_mdfErrorType, error);
  Py_DECREF(error);
  throw Py::Exception();
}

void throwMdfError(const char* message) { throwMdfError(message, cReason_getText()); }
