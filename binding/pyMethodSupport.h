#ifndef VELQUIN_BINDING_PYMETHODSUPPORT_H
#define VELQUIN_BINDING_PYMETHODSUPPORT_H

// Method entry points for the extension classes. Unlike PyCXX's own method
// macros they refuse an instance whose C++ object was never built (a Python
// subclass whose __init__ skipped the base, or Type.__new__(Type)) instead of
// calling through a null pointer, and they turn C++ exceptions into Python
// errors instead of letting them unwind through the interpreter.

#include <exception>
#include <new>
#include <string>

#include "CXX/Extensions.hxx"

namespace pyMethodSupport {

template <class T>
T& objectOf(PyObject* self) {
  auto* instance = reinterpret_cast<Py::PythonClassInstance*>(self);
  if (!instance->m_pycxx_object) {
    throw Py::RuntimeError(std::string(Py_TYPE(self)->tp_name) +
                           " object is not initialised (its __init__ did not run)");
  }
  return *static_cast<T*>(instance->m_pycxx_object);
}

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    Py::Object result = body();
    return Py::new_reference_to(result);
  } catch (Py::BaseException&) {
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

template <class T, Py::Object (T::*Method)() const>
PyObject* noArgs(PyObject* self, PyObject*) {
  return guarded([&] { return (objectOf<T>(self).*Method)(); });
}

template <class T, Py::Object (T::*Method)()>
PyObject* noArgs(PyObject* self, PyObject*) {
  return guarded([&] { return (objectOf<T>(self).*Method)(); });
}

template <class T, Py::Object (T::*Method)(const Py::Tuple&)>
PyObject* varArgs(PyObject* self, PyObject* args) {
  return guarded([&] { return (objectOf<T>(self).*Method)(Py::Tuple(args)); });
}

// For METH_VARARGS | METH_KEYWORDS; the add_method call casts it to
// PyCFunction. An absent keyword dictionary arrives as an empty one.
template <class T, Py::Object (T::*Method)(const Py::Tuple&, const Py::Dict&)>
PyObject* keywordArgs(PyObject* self, PyObject* args, PyObject* kwds) {
  return guarded([&] {
    return (objectOf<T>(self).*Method)(Py::Tuple(args), kwds ? Py::Dict(kwds) : Py::Dict());
  });
}

template <class T, Py::Object (T::*Method)(const Py::Tuple&, const Py::Dict&)>
PyCFunction keywordMethod() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keywordArgs<T, Method>));
}

}  // namespace pyMethodSupport

#endif
