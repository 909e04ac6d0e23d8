#ifndef VELQUIN_BINDING_PYTYPESUPPORT_H
#define VELQUIN_BINDING_PYTYPESUPPORT_H

// Binding constructor arguments, file names from Python, and importing Python
// modules by name.

#include <string>

#include "CXX/Objects.hxx"

// Binds constructor parameters in their order: a keyword argument of the
// parameter's name wins; otherwise the next positional argument not yet taken
// is used; otherwise the parameter is absent. Surplus arguments are ignored.
class ArgumentBinder {
 public:
  struct Bound {
    bool present = false;
    bool byKeyword = false;
    Py::Object value;
  };

  ArgumentBinder(const Py::Tuple& args, const Py::Dict& kwds) : m_args(args), m_kwds(kwds) {}
  Bound next(const char* keyword);

 private:
  const Py::Tuple& m_args;
  const Py::Dict& m_kwds;
  Py_ssize_t m_cursor = 0;
};

// The data_source parameter shared by MdfFile and IOWrapper: a keyword None is
// refused, and so is its absence.
Py::Object bindDataSource(ArgumentBinder& binder);

// callable(*arguments); the callee's Python error is thrown as a PyCXX
// exception.
Py::Object callObject(const Py::Object& callable, const Py::Tuple& arguments);

// A file name given as a str, as UTF-8: TypeError ("<what> must be a str")
// for anything else, ValueError for an embedded null, which would cut the name
// short where the system reads it.
std::string fileNameOf(const Py::Object& name, const char* what);

// Raises the import's Python error as a PyCXX exception when it fails.
Py::Module importModule(const std::string& name);

#endif
