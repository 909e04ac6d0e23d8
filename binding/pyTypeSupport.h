#ifndef VELQUIN_BINDING_PYTYPESUPPORT_H
#define VELQUIN_BINDING_PYTYPESUPPORT_H

// Classification of the data sources that MdfFile accepts, and importing
// Python modules by name.

#include <string>

#include "CXX/Objects.hxx"

enum InputType : int {
  InputType_String = 0,    // a str (or subclass): a file name
  InputType_Path = 1,      // a pathlib.Path (or subclass): a file name
  InputType_FileLike = 2,  // an io.IOBase (or subclass, or registered class): a stream
  InputType_Other = 3
};

bool isInputString(const Py::Object& object);
bool isInputPath(const Py::Object& object);
bool isInputFileLike(const Py::Object& object);
InputType getInputType(const Py::Object& object);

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

// Raises the import's Python error as a PyCXX exception when it fails.
Py::Module importModule(const std::string& name);

#endif
