/*
 * Classifies Python objects, binds constructor arguments and wraps imports and calls. Two error
 * policies live side by side: classification clears Python errors and answers no, while
 * importModule and callObject leave the error pending and throw.
 */
#include "pyTypeSupport.h"

namespace {

// isinstance(object, module.attribute); an error anywhere counts as "no" and
// leaves nothing pending, so that a hostile __instancecheck__ cannot make the
// classification itself fail.
bool isInstanceOf(const Py::Object& object, const char* module, const char* attribute) {
  PyObject* moduleObject = PyImport_ImportModule(module);
  if (!moduleObject) {
    PyErr_Clear();
    return false;
  }
  PyObject* type = PyObject_GetAttrString(moduleObject, attribute);
  Py_DECREF(moduleObject);
  if (!type) {
    PyErr_Clear();
    return false;
  }
  // The result is 1, 0 or, when the check itself raised, -1.
  const int result = PyObject_IsInstance(object.ptr(), type);
  Py_DECREF(type);
  if (result < 0) {
    PyErr_Clear();
    return false;
  }
  return result == 1;
}

}  // namespace

bool isInputString(const Py::Object& object) { return PyUnicode_Check(object.ptr()); }

bool isInputPath(const Py::Object& object) { return isInstanceOf(object, "pathlib", "Path"); }

bool isInputFileLike(const Py::Object& object) { return isInstanceOf(object, "io", "IOBase"); }

InputType getInputType(const Py::Object& object) {
  // The first match wins, and the string test comes first because it needs no import.
  if (isInputString(object)) return InputType_String;
  if (isInputPath(object)) return InputType_Path;
  if (isInputFileLike(object)) return InputType_FileLike;
  return InputType_Other;
}

Py::Module importModule(const std::string& name) {
  PyObject* module = PyImport_ImportModule(name.c_str());
  if (!module) throw Py::Exception();
  // The flag hands the new reference over to the wrapper, which then releases it.
  return Py::Module(module, true);
}

ArgumentBinder::Bound ArgumentBinder::next(const char* keyword) {
  Bound bound;
  // A keyword match leaves the cursor alone. With one positional x and data_source=y, the first
  // parameter takes y and x stays available for the next one.
  if (m_kwds.hasKey(keyword)) {
    bound.present = true;
    bound.byKeyword = true;
    bound.value = m_kwds.getItem(keyword);
  } else if (m_cursor < static_cast<Py_ssize_t>(m_args.length())) {
    bound.present = true;
    bound.value = m_args.getItem(m_cursor++);
  }
  return bound;
}

Py::Object bindDataSource(ArgumentBinder& binder) {
  const ArgumentBinder::Bound source = binder.next("data_source");
  // Only a keyword None is refused here; a positional None is returned to the caller like other
  // values.
  if (source.byKeyword && source.value.isNone()) {
    throw Py::ValueError("Invalid argument for the data source");
  }
  if (!source.present) throw Py::ValueError("Missing argument for the data source");
  return source.value;
}

Py::Object callObject(const Py::Object& callable, const Py::Tuple& arguments) {
  PyObject* result = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
  if (!result) throw Py::Exception();
  return Py::Object(result, true);
}
