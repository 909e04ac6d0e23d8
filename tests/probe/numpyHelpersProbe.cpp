// _velquin_numpy_probe: the numpy array helpers as Python functions, for the
// tests only.
//   create(length, type)            -> numpyCreateArray(length, type)
//   pointer(kind, array)            -> the address from numpyGetDataPointer<T>,
//                                      kind "u8", "u32", "u64", "i64" or "bool"
//   store_u32(array, index, value)  -> writes through the unsigned 32-bit pointer

#include <cstring>
#include <string>

#include "CXX/Objects.hxx"
#include "pyNumpyHelpers.h"

namespace {

// Lets Python tests call the array helpers directly and see the addresses and memory behind them.
// Each entry point parses its arguments, returning null with Python's error set if that fails, and
// runs the helper inside guarded. There a Py::BaseException needs no handling, as its Python error
// is already set, while a std::exception becomes a RuntimeError. The result is handed over as a
// new reference, which outlives the temporary object. Since guarded is noexcept, an exception of
// another type would end the process.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return Py::new_reference_to(body());
  } catch (Py::BaseException&) {
  } catch (std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

PyObject* create(PyObject*, PyObject* args) {
  long length = 0;
  int type = 0;
  if (!PyArg_ParseTuple(args, "li", &length, &type)) return nullptr;
  return guarded([&] { return numpyCreateArray(length, static_cast<NumpyDataTypes>(type)); });
}

// The kind picks the template instance at run time. An unknown kind throws a ValueError, which
// guarded passes on to Python.
uintptr_t addressFor(const std::string& kind, const Py::Object& array) {
  if (kind == "u8") return reinterpret_cast<uintptr_t>(numpyGetDataPointer<uint8_t>(array));
  if (kind == "u32") return reinterpret_cast<uintptr_t>(numpyGetDataPointer<uint32_t>(array));
  if (kind == "u64") return reinterpret_cast<uintptr_t>(numpyGetDataPointer<uint64_t>(array));
  if (kind == "i64") return reinterpret_cast<uintptr_t>(numpyGetDataPointer<int64_t>(array));
  if (kind == "bool") return reinterpret_cast<uintptr_t>(numpyGetDataPointer<bool>(array));
  throw Py::ValueError("unknown pointer kind " + kind);
}

// kind and array are borrowed from the argument tuple, so they hold for the length of this call
// only.
PyObject* pointer(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  PyObject* array = nullptr;
  if (!PyArg_ParseTuple(args, "sO", &kind, &array)) return nullptr;
  return guarded([&] {
    return Py::Long(static_cast<unsigned long long>(addressFor(kind, Py::Object(array))));
  });
}

PyObject* storeU32(PyObject*, PyObject* args) {
  PyObject* array = nullptr;
  Py_ssize_t index = 0;
  unsigned int value = 0;
  if (!PyArg_ParseTuple(args, "OnI", &array, &index, &value)) return nullptr;
  return guarded([&] {
    numpyGetDataPointer<uint32_t>(Py::Object(array))[index] = value;
    return Py::None();
  });
}

// The row of nulls ends the table, so new functions go above it.
PyMethodDef methods[] = {
    {"create", create, METH_VARARGS, nullptr},
    {"pointer", pointer, METH_VARARGS, nullptr},
    {"store_u32", storeU32, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 tells Python that the module keeps no state of its own per instance.
PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT,
                         "_velquin_numpy_probe",
                         nullptr,
                         -1,
                         methods,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr};

}  // namespace

// Import looks for PyInit_ followed by the module's name, so both must change together.
PyMODINIT_FUNC PyInit__velquin_numpy_probe() { return PyModule_Create(&moduleDef); }
