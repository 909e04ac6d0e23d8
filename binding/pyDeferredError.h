#ifndef VELQUIN_BINDING_PYDEFERREDERROR_H
#define VELQUIN_BINDING_PYDEFERREDERROR_H

// The reading core has no clean-up path for an exception that passes through
// it. Python code that the core calls back into (a file object's read or
// seek, the logger) may raise all the same, so the binding catches the error
// at the core's edge, parks it, and reports a plain failure to the core; once
// the core call has returned, the binding raises the parked error again, and
// RAII releases whatever the call held.
//
// The slot is per thread: a Python callback may release the interpreter lock,
// and another thread's binding call must not pick up this thread's error.

#include <exception>
#include <new>

#include "CXX/Objects.hxx"

// Brackets a binding call that runs core code. Errors parked inside it are
// raised by raiseParked(); a scope nested in another (a callback that calls
// velquin again) keeps the outer call's parked error apart from its own.
class CoreCallScope {
 public:
  CoreCallScope();
  ~CoreCallScope();
  CoreCallScope(const CoreCallScope&) = delete;
  CoreCallScope& operator=(const CoreCallScope&) = delete;

  // Restores the parked error, if any, and throws it as a PyCXX exception.
  void raiseParked();

 private:
  PyObject* m_outerType;
  PyObject* m_outerValue;
  PyObject* m_outerTraceback;
};

// Moves the currently set Python error into this thread's slot; the first
// error of a call wins, later ones are dropped. Outside any CoreCallScope
// (the core called directly through ctypes) nobody could raise it later, so
// it is reported as unraisable instead.
void deferPythonError();

// Whether this thread has a parked error: callbacks then fail at once rather
// than calling Python again.
bool hasDeferredPythonError();

// Runs the body; a PyCXX or C++ exception thrown by it becomes a parked error
// and the result is false. For callbacks that the core invokes.
template <class Body>
bool deferPythonErrorsOf(Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (Py::BaseException&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unknown error in callback");
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown error in callback");
  }
  deferPythonError();
  return false;
}

#endif
