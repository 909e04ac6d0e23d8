#include "cMdfWrapper.h"

#include <cerrno>
#include <cstring>

#include "cIOWrapper.h"
#include "cMdfContainerUnwrap.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMdfError.h"
#include "pyMethodSupport.h"
#include "pyTypeSupport.h"
#include "velquin/cIO_buffer.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfMetaData.h"

namespace {

constexpr uint64_t kReadAheadBytes = 262144;
// The password lookup: a callable from container identifier to password.
Py::Object bindPasswordLookup(ArgumentBinder& binder) {
  const ArgumentBinder::Bound bound = binder.next("passwords");
  if (!bound.present || !PyCallable_Check(bound.value.ptr())) {
    throw Py::TypeError("passwords must be a password lookup (use velquin.MdfFile)");
  }
  return bound.value;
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

// The name in the file system's encoding, as open() takes it: any name
// os.fsdecode gave (undecodable bytes included) names the same file.
SourceStream openNamedFile(const Py::Object& source) {
  PyObject* text = PyObject_Str(source.ptr());
  if (!text) throw Py::Exception();
  const Py::Object name(text, true);
  PyObject* encoded = PyUnicode_EncodeFSDefault(text);
  if (!encoded) throw Py::Exception();
  const Py::Object bytes(encoded, true);
  const char* path = PyBytes_AS_STRING(encoded);
  // A name with a NUL inside would open the file named by its first part.
  errno = 0;
  cIO_s* stream = std::strlen(path) == static_cast<size_t>(PyBytes_GET_SIZE(encoded))
                      ? cIO_file_open(path, cIO_file_modeRead)
                      : nullptr;
  if (!stream) {
    if (errno == 0) errno = ENOENT;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw Py::Exception();
  }
  return SourceStream(stream, SourceStreamCloser{true});
}

}  // namespace

cMdfWrapper::cMdfWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<cMdfWrapper>(self, args, kwds) {
  ArgumentBinder binder(args, kwds);
  const Py::Object source = bindDataSource(binder);
  const Py::Object passwords = bindPasswordLookup(binder);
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

  {
    const GilRelease released(readsWithoutPython());
    m_file.reset(cMdf_open(m_topStream.get()));
  }
  scope.raiseParked();
  if (!m_file) throwMdfError("Could not open stream as MDF");
  logDecodeNotes(m_file.get());
  scope.raiseParked();
}

cMdfWrapper::~cMdfWrapper() {
  m_streamOwner = Py::None();
  m_topStream.reset();
  m_file.reset();
}

cMdfWrapper::ExclusiveUse::ExclusiveUse(const cMdfWrapper& owner) : m_owner(owner) {
  if (m_owner.m_user.load() == std::this_thread::get_id()) {
    throw Py::RuntimeError("MdfFile is already in use by another call");
  }
  if (!m_owner.m_use.try_lock()) {
    const GilRelease released;
    m_owner.m_use.lock();
  }
  m_owner.m_user.store(std::this_thread::get_id());
  if (!m_owner.m_file) {
    m_owner.m_user.store(std::thread::id());
    m_owner.m_use.unlock();
    throw Py::ValueError("I/O operation on closed MdfFile");
  }
}

cMdfWrapper::ExclusiveUse::~ExclusiveUse() {
  m_owner.m_user.store(std::thread::id());
  m_owner.m_use.unlock();
}

void cMdfWrapper::init_type() {
  behaviors().name("velquin.MdfFile");
  behaviors().doc("Read-only representation of a MDF file containing bus logging data");
  // Generic attribute handling needs no C++ object, so an instance whose
  // __init__ never ran cannot reach a null one.
  behaviors().type_object()->tp_getattro = PyObject_GenericGetAttr;
  behaviors().type_object()->tp_setattro = PyObject_GenericSetAttr;

  registerDataFrameMethods();
  registerSignalsMethod();
  registerAttachmentsMethod();
  registerFinalizeMethod();
  registerDecodeNotesMethod();
  add_method("get_metadata", pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getMetaData>,
             METH_NOARGS, "Get metadata of the file");
  registerMessageMethods();
  registerLifetimeMethods();
  behaviors().readyType();
}

void cMdfWrapper::registerLifetimeMethods() {
  add_method("_close", pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::close>, METH_NOARGS,
             "Release the file now (see velquin.MdfFile.close)");
  add_method("_start_time_ns", pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getStartTimeNs>,
             METH_NOARGS, "The stored start time in nanoseconds since 1970 UTC (int)");
}

Py::Object cMdfWrapper::close() {
  if (!m_file) return Py::None();
  const ExclusiveUse use(*this);  // never while a call is reading the file
  m_streamOwner = Py::None();
  m_topStream.reset();
  m_file.reset();
  return Py::None();
}

uint64_t cMdfWrapper::startTimeNs() const {
  const cMdfBlock_ID_t* identification = carc_cMdfBlock_to_cMdfBlock_ID_t(m_file->root);
  if (!identification) return 0;
  const cMdfBlock_HD_t* header = cMdfBlock_t_to_cMdfBlock_HD_t(identification->headerBlock.get());
  return header ? header->startTimeNs : 0;
}

Py::Object cMdfWrapper::getStartTimeNs() const {
  const ExclusiveUse use(*this);
  return Py::Long(static_cast<unsigned long long>(startTimeNs()));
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
