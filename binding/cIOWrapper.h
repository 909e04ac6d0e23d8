#ifndef VELQUIN_BINDING_CIOWRAPPER_H
#define VELQUIN_BINDING_CIOWRAPPER_H

// velquin.IOWrapper: a Python file object seen by the reading core as a
// stream. Each stream operation calls the object's read, tell or seek.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CXX/Extensions.hxx"
#include "velquin/cIO.h"

struct cIO_pythonWrapper;

class cIOWrapper : public Py::PythonClass<cIOWrapper> {
 public:
  cIOWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);
  ~cIOWrapper() override;

  static void init_type();

  // Owned by the adapter: valid while the adapter lives; never free it.
  cIO_s* getInterface() const;

  // A Python error raised by the file object is parked (pyDeferredError.h)
  // and the operation reports a failure (-1) to the core.
  int64_t read(void* buffer, size_t length);
  int64_t write(const void* data, size_t length);
  int64_t tell() const;
  int64_t seek(int64_t offset, int origin);
  int close();

 private:
  std::unique_ptr<cIO_pythonWrapper> m_stream;
  Py::Object m_fileObject;
};

#endif
