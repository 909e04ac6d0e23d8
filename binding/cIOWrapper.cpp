#include "cIOWrapper.h"

#include <cstring>
#include <type_traits>

#include "pyDeferredError.h"
#include "pyTypeSupport.h"

// The core holds a pointer to base, which is cast back to this record, so base must stay the first
// member. The adapter pointer does not own: the adapter owns this record.
struct cIO_pythonWrapper {
  cIO_s base;
  cIOWrapper* adapter;
};
static_assert(std::is_standard_layout<cIO_pythonWrapper>::value,
              "the stream record is reached through its first member");

namespace {

cIOWrapper* adapterOf(const cIO_s* stream) {
  return reinterpret_cast<const cIO_pythonWrapper*>(stream)->adapter;
}

// Converts a tell/seek result; anything that is not a number is a failure.
int64_t positionFrom(const Py::Object& result) {
  if (!PyNumber_Check(result.ptr())) return -1;
  PyObject* number = PyNumber_Long(result.ptr());
  if (!number) throw Py::Exception();
  const long long value = PyLong_AsLongLong(number);
  Py_DECREF(number);
  // -1 is both a possible value and the error mark of PyLong_AsLongLong, so only a pending error
  // decides. An int beyond 64 bits ends up here as an OverflowError.
  if (value == -1 && PyErr_Occurred()) throw Py::Exception();
  return static_cast<int64_t>(value);
}

int64_t cIO_pythonWrapper_read(cIO_s* stream, void* buffer, uint64_t length) {
  // Preset to failure, because an exception in the call leaves the assignment undone.
  int64_t result = -1;
  deferPythonErrorsOf([&] { result = adapterOf(stream)->read(buffer, length); });
  return result;
}

int64_t cIO_pythonWrapper_write(cIO_s* stream, const void* data, uint64_t length) {
  int64_t result = -1;
  deferPythonErrorsOf([&] { result = adapterOf(stream)->write(data, length); });
  return result;
}

int64_t cIO_pythonWrapper_tell(const cIO_s* stream) {
  int64_t result = -1;
  deferPythonErrorsOf([&] { result = adapterOf(stream)->tell(); });
  return result;
}

int64_t cIO_pythonWrapper_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  int64_t result = -1;
  deferPythonErrorsOf([&] { result = adapterOf(stream)->seek(offset, origin); });
  return result;
}

// Needs no deferral, since closing makes no Python call.
int cIO_pythonWrapper_close(cIO_s* stream) { return adapterOf(stream)->close(); }

const cIO_vtable_t cIO_pythonWrapper_vtable = {
    cIO_pythonWrapper_read, cIO_pythonWrapper_write, cIO_pythonWrapper_tell,
    cIO_pythonWrapper_seek, cIO_pythonWrapper_close,
};

}  // namespace

cIOWrapper::cIOWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<cIOWrapper>(self, args, kwds) {
  ArgumentBinder binder(args, kwds);
  m_fileObject = bindDataSource(binder);
  // The record keeps the address of this adapter, so it is usable only while the adapter lives.
  // Bad arguments throw earlier, before a stream exists.
  m_stream.reset(new cIO_pythonWrapper{{&cIO_pythonWrapper_vtable}, this});
}

// Defined here because unique_ptr needs the complete cIO_pythonWrapper to delete it.
cIOWrapper::~cIOWrapper() = default;

void cIOWrapper::init_type() {
  behaviors().name("velquin.IOWrapper");
  behaviors().doc("Wrapper for python Data streams");
  // Generic attribute handling needs no C++ object, so an instance that was
  // never initialised (IOWrapper.__new__) cannot reach a null one.
  behaviors().type_object()->tp_getattro = PyObject_GenericGetAttr;
  behaviors().type_object()->tp_setattro = PyObject_GenericSetAttr;
  behaviors().readyType();
}

cIO_s* cIOWrapper::getInterface() const { return &m_stream->base; }

// A raw stream may return fewer bytes than asked before its end (a pipe, a
// socket, a wrapper of its own): the request is read on until it is filled,
// the end (b"") is reached or nothing is ready (None).
int64_t cIOWrapper::read(void* buffer, size_t length) {
  if (hasDeferredPythonError()) return -1;
  const Py::Object method = m_fileObject.getAttr("read");
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    Py::Object result =
        callObject(method, Py::TupleN(Py::Long(static_cast<unsigned long long>(length - done))));
    if (result.isNone()) return done > 0 ? static_cast<int64_t>(done) : -1;
    if (!PyBytes_Check(result.ptr())) throw Py::RuntimeError("Unexpected data type");
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(result.ptr()));
    // Dropping a surplus would leave the file object ahead of what the reader
    // received and misread everything after it: refuse such a read instead.
    if (size > length - done) throw Py::RuntimeError("read() returned more bytes than requested");
    if (size == 0) break;
    std::memcpy(out + done, PyBytes_AS_STRING(result.ptr()), size);
    done += size;
  }
  return static_cast<int64_t>(done);
}

// Through the vtable this exception is parked and the core receives -1.
int64_t cIOWrapper::write(const void*, size_t) { throw Py::RuntimeError("Not supported"); }

int64_t cIOWrapper::tell() const {
  if (hasDeferredPythonError()) return -1;
  return positionFrom(callObject(m_fileObject.getAttr("tell"), Py::Tuple()));
}

int64_t cIOWrapper::seek(int64_t offset, int origin) {
  if (hasDeferredPythonError()) return -1;
  const bool known = origin == cIO_seekDirection_start || origin == cIO_seekDirection_current ||
                     origin == cIO_seekDirection_end;
  Py::Object result = callObject(
      m_fileObject.getAttr("seek"),
      Py::TupleN(Py::Long(static_cast<long long>(offset)), Py::Long(known ? origin : -1)));
  // seek() of some file objects answers None (or nothing useful): where it
  // went is then what tell() says.
  if (!PyLong_Check(result.ptr()) || PyBool_Check(result.ptr())) return tell();
  return positionFrom(result);
}

// The Python file object stays open; the adapter merely drops its reference when destroyed.
int cIOWrapper::close() { return 0; }
