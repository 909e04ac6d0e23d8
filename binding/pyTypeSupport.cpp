/*
 * Turns Python arguments into C++ values and calls back into Python, throwing a PyCXX exception
 * wherever the C API reports an error, so that callers need no null checks.
 */
#include "pyTypeSupport.h"

std::string fileNameOf(const Py::Object& name, const char* what) {
  if (!PyUnicode_Check(name.ptr())) throw Py::TypeError(std::string(what) + " must be a str");
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &length);
  if (!text) throw Py::Exception();
  // Built with the explicit length, so an embedded null is kept and the search below can find it.
  std::string result(text, static_cast<size_t>(length));
  if (result.find('\0') != std::string::npos) throw Py::ValueError("embedded null character");
  return result;
}

Py::Module importModule(const std::string& name) {
  PyObject* module = PyImport_ImportModule(name.c_str());
  if (!module) throw Py::Exception();
  return Py::Module(module, true);
}

ArgumentBinder::Bound ArgumentBinder::next(const char* keyword) {
  Bound bound;
  // A keyword match leaves the cursor alone: with args (a) and data_source=x, data_source gets x
  // and the next parameter a.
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
  // Only a keyword None is refused here; a positional None is returned to the caller.
  if (source.byKeyword && source.value.isNone()) {
    throw Py::ValueError("Invalid argument for the data source");
  }
  if (!source.present) throw Py::ValueError("Missing argument for the data source");
  return source.value;
}

Py::Object callObject(const Py::Object& callable, const Py::Tuple& arguments) {
  PyObject* result = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
  if (!result) throw Py::Exception();
  // The call returned a new reference; true hands it over without another increment.
  return Py::Object(result, true);
}
