/*
 * Converts between Python and the core's source opening: keyword arguments become limits, a Python
 * callable becomes the password lookup, and a refused source becomes an exception. Bad arguments
 * raise directly from sourceLimitsFrom, whereas errors in the lookup happen inside the core and
 * are therefore parked.
 */
#include "cMdfContainerUnwrap.h"

#include <cstring>
#include <string>

#include "pyDeferredError.h"
#include "pyMdfError.h"

namespace {

// Which password a container takes is decided in Python (velquin's
// MdfFile); anything but a str means there is none. The password is used up
// to its first NUL.
bool lookUpPassword(const Py::Object& passwordOf, uint32_t identifier, std::string* password) {
  PyObject* candidate =
      PyObject_CallFunction(passwordOf.ptr(), "k", static_cast<unsigned long>(identifier));
  if (!candidate) throw Py::Exception();
  // Takes over the new reference and keeps the str alive until its UTF-8 bytes, which belong to
  // the str, have been copied.
  const Py::Object owner(candidate, true);
  if (!PyUnicode_Check(candidate)) return false;
  Py_ssize_t length = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(candidate, &length);
  if (!bytes) throw Py::Exception();
  password->assign(bytes, ::strnlen(bytes, static_cast<size_t>(length)));
  return true;
}

// None or absent keeps the default; anything else must be an int (not a
// bool) of at least `least`.
void sizeArgument(const Py::Dict& keywords, const char* name, uint64_t least, uint64_t* value) {
  if (!keywords.hasKey(name)) return;
  const Py::Object given = keywords.getItem(name);
  if (given.isNone()) return;
  if (!PyLong_Check(given.ptr()) || PyBool_Check(given.ptr())) {
    throw Py::TypeError(std::string(name) + " must be an int or None");
  }
  const unsigned long long converted = PyLong_AsUnsignedLongLong(given.ptr());
  // The largest 64-bit value is also the error mark, so a pending error is what separates a valid
  // 2^64-1 from a negative such as -5.
  const bool negative = converted == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  // The OverflowError has to go before the ValueError below takes its place.
  if (negative) PyErr_Clear();
  if (negative || converted < least) {
    throw Py::ValueError(std::string(name) + " must be at least " + std::to_string(least));
  }
  *value = converted;
}

std::string directoryArgument(const Py::Dict& keywords) {
  if (!keywords.hasKey("temp_dir")) return std::string();
  const Py::Object given = keywords.getItem("temp_dir");
  if (given.isNone()) return std::string();
  PyObject* encoded = nullptr;
  // Accepts str, bytes and path-like objects, and raises for an embedded null character.
  if (!PyUnicode_FSConverter(given.ptr(), &encoded)) throw Py::Exception();
  const Py::Object owner(encoded, true);
  const std::string directory(PyBytes_AS_STRING(encoded),
                              static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  // An empty result already stands for the default directory, so an explicit empty path is refused
  // instead of silently meaning the same.
  if (directory.empty()) throw Py::ValueError("temp_dir must not be empty");
  return directory;
}

const char* messageOf(cMdfSourceStep step) {
  switch (step) {
    case cMdfSourceStep::container:
      return "Could not load stream";
    case cMdfSourceStep::decompress:
      return "Could not decompress stream";
    case cMdfSourceStep::password:
      return "Could not find key to decrypt stream";
    case cMdfSourceStep::decrypt:
      return "Could not decrypt stream";
    default:
      return "Could not open stream as MDF";
  }
}

}  // namespace

// Starts from the defaults of cMdfSourceLimits; sizeArgument writes a limit only when one is
// given. A threshold of 0 is allowed, while the other two sizes start at 1.
cMdfSourceLimits sourceLimitsFrom(const Py::Dict& keywords) {
  cMdfSourceLimits limits;
  sizeArgument(keywords, "max_unpacked_size", 1, &limits.unpack.maxUnpackedSize);
  sizeArgument(keywords, "max_unpack_ratio", 1, &limits.unpack.maxRatio);
  sizeArgument(keywords, "spill_threshold", 0, &limits.spillThreshold);
  limits.tempDirectory = directoryArgument(keywords);
  return limits;
}

cMdfPasswordLookup passwordLookupOf(const Py::Object& passwordOf) {
  // The capture holds its own reference to the callable, so copying or destroying the lookup
  // changes a Python reference count and needs the interpreter lock.
  return [passwordOf](uint32_t identifier, std::string* password) {
    const PyGILState_STATE lock = PyGILState_Ensure();
    bool found = false;
    // With an error already parked Python is not called again, and the container counts as having
    // no password.
    if (!hasDeferredPythonError()) {
      // Parking the error also keeps an exception from jumping past the release of the lock below.
      deferPythonErrorsOf([&] { found = lookUpPassword(passwordOf, identifier, password); });
    }
    PyGILState_Release(lock);
    return found;
  };
}

void raiseSourceFailure(const cMdfSourceFailure& failure) {
  // Handled first because messageOf has no text for this step and would report it as an unreadable
  // MDF.
  if (failure.step == cMdfSourceStep::memory) {
    throw Py::MemoryError("Could not allocate the read-ahead buffer");
  }
  throwMdfError(messageOf(failure.step), failure.reason.text);
}
