#include "cMdfWrapper.h"

#include <cstring>

#include "cIOWrapper.h"
#include "cMdfContainerUnwrap.h"
#include "pyDeferredError.h"
#include "pyMdfError.h"
#include "pyMethodSupport.h"
#include "pyTypeSupport.h"
#include "velquin/cIO_buffer.h"
#include "velquin/cMdfMetaData.h"

namespace {

constexpr uint64_t kReadAheadBytes = 262144;
void bindPasswords(ArgumentBinder& binder, Py::Dict& passwords) {
  const ArgumentBinder::Bound bound = binder.next("passwords");
  if (!bound.present || (bound.byKeyword && bound.value.isNone())) return;
  if (!PyDict_Check(bound.value.ptr())) throw Py::TypeError("passwords must be a dict");
  passwords = bound.value;
}

// The value is validated and converted, and has no further effect.
void bindCacheSize(ArgumentBinder& binder) {
  const ArgumentBinder::Bound bound = binder.next("cache_size");
  if (!bound.present) return;
  if (bound.byKeyword && (bound.value.isNone() || !PyNumber_Check(bound.value.ptr()))) {
    throw Py::ValueError("Invalid argument for cache_size");
  }
  PyObject* converted = PyNumber_Long(bound.value.ptr());
  if (!converted) throw Py::Exception();
  Py_DECREF(converted);
}

SourceStream openNamedFile(const Py::Object& source) {
  PyObject* text = PyObject_Str(source.ptr());
  if (!text) throw Py::Exception();
  Py::Object owner(text, true);
  Py_ssize_t length = 0;
  const char* name = PyUnicode_AsUTF8AndSize(text, &length);
  if (!name) throw Py::Exception();
  // A name with a NUL inside would open the file named by its first part.
  cIO_s* stream = std::strlen(name) == static_cast<size_t>(length)
                      ? cIO_file_open(name, cIO_file_modeRead)
                      : nullptr;
  if (!stream) throw Py::FileNotFoundError("could not open file");
  return SourceStream(stream, SourceStreamCloser{true});
}

}  // namespace

cMdfWrapper::cMdfWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<cMdfWrapper>(self, args, kwds) {
  ArgumentBinder binder(args, kwds);
  const Py::Object source = bindDataSource(binder);
  Py::Dict passwords;
  bindPasswords(binder, passwords);
  bindCacheSize(binder);
  const UnpackSettings unpackSettings = unpackSettingsFrom(kwds);

  SourceStream stream;
  switch (getInputType(source)) {
    case InputType_String:
    case InputType_Path:
      stream = openNamedFile(source);
      break;
    case InputType_FileLike: {
      Py::PythonClassObject<cIOWrapper> adapter(callObject(cIOWrapper::type(), Py::TupleN(source)));
      m_streamOwner = adapter;
      stream = SourceStream(adapter.getCxxObject()->getInterface(), SourceStreamCloser{false});
      break;
    }
    default:
      throw Py::ValueError("data source is not a valid type");
  }

  CoreCallScope scope;
  try {
    stream = unwrapContainers(std::move(stream), passwords, unpackSettings);
  } catch (Py::BaseException&) {
    // A file object that raised while a container was decoded explains the
    // failure better than the container reader's message.
    if (!hasDeferredPythonError()) throw;
    PyErr_Clear();
  }
  scope.raiseParked();

  const bool owned = stream.get_deleter().owned;
  m_topStream.reset(cIO_bufferAlloc_ctor(stream.get(), owned, kReadAheadBytes));
  if (!m_topStream) throw Py::MemoryError("Could not allocate the read-ahead buffer");
  stream.release();  // the buffer closes it now, exactly when the binding owned it

  m_file.reset(cMdf_open(m_topStream.get()));
  scope.raiseParked();
  if (!m_file) throwMdfError("Could not open stream as MDF");
}

cMdfWrapper::~cMdfWrapper() {
  m_streamOwner = Py::None();
  m_topStream.reset();
  m_file.reset();
}

cMdfWrapper::ExclusiveUse::ExclusiveUse(const cMdfWrapper& owner) : m_owner(owner) {
  // Checked and set under the interpreter lock, so no race is possible here.
  if (m_owner.m_inUse) throw Py::RuntimeError("MdfFile is already in use by another call");
  m_owner.m_inUse = true;
}

cMdfWrapper::ExclusiveUse::~ExclusiveUse() { m_owner.m_inUse = false; }

void cMdfWrapper::init_type() {
  behaviors().name("velquin.MdfFile");
  behaviors().doc("Read-only representation of a MDF file containing bus logging data");
  // Generic attribute handling needs no C++ object, so an instance whose
  // __init__ never ran cannot reach a null one.
  behaviors().type_object()->tp_getattro = PyObject_GenericGetAttr;
  behaviors().type_object()->tp_setattro = PyObject_GenericSetAttr;

  registerDataFrameMethods();
  registerSignalsMethod();
  registerFinalizeMethod();
  add_method("get_metadata", pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getMetaData>,
             METH_NOARGS, "Get metadata of the file");
  registerMessageMethods();
  behaviors().readyType();
}

Py::Object cMdfWrapper::getMetaData() const {
  const ExclusiveUse use(*this);
  Py::Dict result;
  cMdfMetaDataMap map;
  cMdf_getMetaData(&map, m_file.get());
  for (const auto& entry : map) {
    const cMdfMetaData& record = entry.second;
    Py::Dict values;
    values["name"] = Py::String(record.name.c_str());
    values["description"] = Py::String(record.description.c_str());
    values["read_only"] = Py::Boolean(record.readOnly);
    values["unit"] = Py::String(record.unit.c_str());
    values["value_raw"] = Py::String(record.value.c_str());
    values["value_type"] = Py::String(record.type.c_str());
    result[Py::String(entry.first.c_str())] = values;
  }
  return result;
}

// Only steps that decoded into a message count: the buffer of a record that
// did not decode holds nothing meaningful (a stale or zero time stamp).
