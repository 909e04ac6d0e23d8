/*
 * Holds one Python error per thread while core code runs: deferPythonError() parks it, and
 * raiseParked() throws it after the core has returned.
 */
#include "pyDeferredError.h"

namespace {

struct ParkedError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

thread_local ParkedError parked;
thread_local int scopeDepth = 0;

void dropParked() {
  Py_CLEAR(parked.type);
  Py_CLEAR(parked.value);
  Py_CLEAR(parked.traceback);
}

}  // namespace

CoreCallScope::CoreCallScope()
    : m_outerType(parked.type), m_outerValue(parked.value), m_outerTraceback(parked.traceback) {
  // The members now hold the outer error's references, so the slot is emptied without releasing
  // them.
  parked = ParkedError{};
  ++scopeDepth;
}

CoreCallScope::~CoreCallScope() {
  dropParked();
  parked = ParkedError{m_outerType, m_outerValue, m_outerTraceback};
  --scopeDepth;
}

void CoreCallScope::raiseParked() {
  if (!parked.type) return;
  PyErr_Restore(parked.type, parked.value, parked.traceback);
  // PyErr_Restore took over the references; a slot still holding them would be released again by
  // the destructor.
  parked = ParkedError{};
  throw Py::Exception();
}

void deferPythonError() {
  if (!PyErr_Occurred()) return;
  if (scopeDepth == 0) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  if (parked.type) {
    PyErr_Clear();
    return;
  }
  PyErr_Fetch(&parked.type, &parked.value, &parked.traceback);
}

bool hasDeferredPythonError() { return parked.type != nullptr; }
