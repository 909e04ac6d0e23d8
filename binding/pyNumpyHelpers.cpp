/*
 * Makes arrays and views by calling numpy through the interpreter, and hands out raw addresses
 * into them once the element type has been checked. Both the check and the address come from the
 * array's __array_interface__ dictionary: typestr describes the elements, data carries the
 * address. The usual order is to create an array, ask for its pointer with a T that suits the
 * dtype, and then fill it, because numpy.empty leaves numeric elements uninitialised.
 */
#include "pyNumpyHelpers.h"

#include <string>

#include "pyTypeSupport.h"

namespace {

// Null for a value outside the enumeration, which the callers turn into a ValueError.
const char* dtypeNameOf(NumpyDataTypes type) {
  switch (type) {
    case NumpyDataTypes_Bool:
      return "bool";
    case NumpyDataTypes_Uint8:
      return "uint8";
    case NumpyDataTypes_Uint32:
      return "uint32";
    case NumpyDataTypes_Uint64:
      return "uint64";
    case NumpyDataTypes_Datetime64us:
      return "datetime64[us]";
    case NumpyDataTypes_Object:
      return "object";
    case NumpyDataTypes_Int64:
      return "int64";
  }
  return nullptr;
}

// What one pointer type accepts of the array's type string: the kind letters
// (second character) and the item size digit (third character).
struct ElementCheck {
  const char* kinds;
  char itemSize;
  const char* kindError;
};

// Declared without a body, so a T that has no specialisation below fails to compile.
template <class T>
struct ElementCheckOf;

constexpr const char* kUnsignedKindError =
    "numpy array does not match the expected type (unsigned)";

template <>
struct ElementCheckOf<uint8_t> {
  // Kind M is datetime64: a Datetime64us array has type string "<M8[us]" on a little-endian
  // machine and is filled through a uint64_t pointer.
  static constexpr ElementCheck value{"uM", '1', kUnsignedKindError};
};
template <>
struct ElementCheckOf<uint32_t> {
  static constexpr ElementCheck value{"uM", '4', kUnsignedKindError};
};
template <>
struct ElementCheckOf<uint64_t> {
  static constexpr ElementCheck value{"uM", '8', kUnsignedKindError};
};
template <>
struct ElementCheckOf<int64_t> {
  static constexpr ElementCheck value{"i", '8',
                                      "numpy array does not match the expected type (signed)"};
};
template <>
struct ElementCheckOf<bool> {
  static constexpr ElementCheck value{"b", '1',
                                      "numpy array does not match the expected type (boolean)"};
};

bool isOneOf(char letter, const char* letters) {
  for (; *letters; ++letters) {
    if (*letters == letter) return true;
  }
  return false;
}

// For uint32_t, "<u4" passes: the order mark is not '>', 'u' is among "uM" and the size is '4'.
// "<i4" fails on the kind, "<u8" on the size. Single-byte types carry '|' as their order mark.
void checkTypeString(const std::string& typestr, const ElementCheck& check) {
  if (typestr.size() < 3) {
    throw Py::RuntimeError(
        "Could not get numpy pointer type information, type string must be at least 3 "
        "characters long");
  }
  if (typestr[0] == '>') throw Py::RuntimeError("numpy array does not use native endian format");
  if (!isOneOf(typestr[1], check.kinds)) throw Py::RuntimeError(check.kindError);
  if (typestr[2] != check.itemSize) {
    throw Py::RuntimeError("numpy array does not use the expected number of bytes");
  }
}

uint64_t addressOf(const Py::Dict& interface) {
  const Py::Tuple data(interface.getItem("data"));
  // data is a pair of address and read-only flag; only the address is used.
  PyObject* address = PyNumber_Long(data.getItem(0).ptr());
  if (!address) throw Py::Exception();
  const unsigned long long value = PyLong_AsUnsignedLongLong(address);
  Py_DECREF(address);
  // Asks for the error itself, as the value returned on failure is also a representable number.
  if (PyErr_Occurred()) throw Py::Exception();
  return value;
}

}  // namespace

Py::Object numpyCreateArray(long length, NumpyDataTypes type) {
  const Py::Module numpy = importModule("numpy");
  const char* dtypeName = dtypeNameOf(type);
  if (!dtypeName) throw Py::ValueError("Unsupported data type");
  const Py::Object dtype = callObject(numpy.getAttr("dtype"), Py::TupleN(Py::String(dtypeName)));
  return callObject(numpy.getAttr("empty"), Py::TupleN(Py::Long(length), dtype));
}

// Offset and length count bytes, not elements: offset 16 and length 24 viewed as Uint64 give three
// elements. Slice and view share the memory of the original array, so writes show in both, and the
// view keeps that memory alive.
Py::Object numpyViewOf(const Py::Object& bytes, size_t offset, size_t length, NumpyDataTypes type) {
  const char* dtypeName = dtypeNameOf(type);
  // Object is refused because plain bytes would be taken for references to Python objects.
  if (!dtypeName || type == NumpyDataTypes_Object) throw Py::ValueError("Unsupported data type");
  PyObject* slice = PySequence_GetSlice(bytes.ptr(), static_cast<Py_ssize_t>(offset),
                                        static_cast<Py_ssize_t>(offset + length));
  if (!slice) throw Py::Exception();
  // true hands over the new reference from the slice call, so it is released on every way out.
  const Py::Object part(slice, true);
  return callObject(part.getAttr("view"), Py::TupleN(Py::String(dtypeName)));
}

template <class T>
T* numpyGetDataPointer(const Py::Object& array) {
  const Py::Dict interface(array.getAttr("__array_interface__"));
  const Py::Bytes typestr = Py::String(interface.getItem("typestr")).encode("utf-8", "strict");
  checkTypeString(typestr.as_std_string(), ElementCheckOf<T>::value);
  // The dictionary is released on return; the address stays good because the array, not the
  // dictionary, owns the memory.
  return reinterpret_cast<T*>(static_cast<uintptr_t>(addressOf(interface)));
}

PyObject** numpyObjectSlots(const Py::Object& array) {
  const Py::Dict interface(array.getAttr("__array_interface__"));
  const Py::Bytes typestr = Py::String(interface.getItem("typestr")).encode("utf-8", "strict");
  // The whole string is compared, as object arrays have neither a byte order nor a size digit to
  // check.
  if (typestr.as_std_string() != "|O") {
    throw Py::RuntimeError("numpy array does not match the expected type (object)");
  }
  return reinterpret_cast<PyObject**>(static_cast<uintptr_t>(addressOf(interface)));
}

// The template body is visible only here, so a further T needs an ElementCheckOf specialisation, a
// line here and its extern counterpart in the header.
template uint8_t* numpyGetDataPointer<uint8_t>(const Py::Object& array);
template uint32_t* numpyGetDataPointer<uint32_t>(const Py::Object& array);
template uint64_t* numpyGetDataPointer<uint64_t>(const Py::Object& array);
template int64_t* numpyGetDataPointer<int64_t>(const Py::Object& array);
template bool* numpyGetDataPointer<bool>(const Py::Object& array);
