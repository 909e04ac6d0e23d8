#ifndef VELQUIN_BINDING_PYNUMPYHELPERS_H
#define VELQUIN_BINDING_PYNUMPYHELPERS_H

// numpy arrays that C++ fills in place. numpy is reached only through the
// interpreter (import, attributes, calls), so the module builds and imports
// without numpy's headers and works without numpy until an array is asked for.

#include <cstddef>
#include <cstdint>

#include "CXX/Objects.hxx"

enum NumpyDataTypes : int {
  NumpyDataTypes_Bool = 1,
  NumpyDataTypes_Uint8 = 2,
  NumpyDataTypes_Uint32 = 3,
  NumpyDataTypes_Uint64 = 4,
  NumpyDataTypes_Datetime64us = 5,  // written as unsigned 64-bit microseconds since 1970
  NumpyDataTypes_Object = 6,        // filled through the interpreter, never through a pointer
  NumpyDataTypes_Int64 = 7
};

// A new one-dimensional array of `length` uninitialised elements (None for
// object arrays). Raises ValueError "Unsupported data type" for a value
// outside NumpyDataTypes; numpy's own errors propagate.
Py::Object numpyCreateArray(long length, NumpyDataTypes type);

// A view of bytes [offset, offset + length) of a uint8 array as elements of
// the given type; offset must suit the type's alignment.
Py::Object numpyViewOf(const Py::Object& bytes, size_t offset, size_t length, NumpyDataTypes type);

// The address of the array's first element, after checking from the array's
// __array_interface__ that its memory holds T in native byte order.
// Instances: uint8_t, uint32_t, uint64_t (these also accept datetime64
// arrays of the same item size), int64_t and bool. The array is trusted to be
// one-dimensional, contiguous and writeable: use it on arrays fresh from
// numpyCreateArray. The address is valid while the array lives unresized.
template <class T>
T* numpyGetDataPointer(const Py::Object& array);

// The element slots of an object array (type string "|O"), each a reference
// the array owns: replace one by releasing the old reference. Same trust in
// the array as above.
PyObject** numpyObjectSlots(const Py::Object& array);

extern template uint8_t* numpyGetDataPointer<uint8_t>(const Py::Object& array);
extern template uint32_t* numpyGetDataPointer<uint32_t>(const Py::Object& array);
extern template uint64_t* numpyGetDataPointer<uint64_t>(const Py::Object& array);
extern template int64_t* numpyGetDataPointer<int64_t>(const Py::Object& array);
extern template bool* numpyGetDataPointer<bool>(const Py::Object& array);

#endif
