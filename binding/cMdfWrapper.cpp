#include "cMdfWrapper.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "cIOWrapper.h"
#include "cMdfContainerUnwrap.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMdfError.h"
#include "pyMethodSupport.h"
#include "pyTypeSupport.h"
#include "velquin/cMdfSourceLog.h"
#include "velquin/cReason.h"

namespace {

// The password lookup: a callable from container identifier to password.
Py::Object bindPasswordLookup(ArgumentBinder& binder) {
  const ArgumentBinder::Bound bound = binder.next("passwords");
  if (!bound.present || !PyCallable_Check(bound.value.ptr())) {
    throw Py::TypeError("passwords must be a password lookup (use velquin.MdfFile)");
  }
  return bound.value;
}

// The name in the file system's encoding, as open() takes it: any name
// os.fsdecode gave (undecodable bytes included) names the same file.
cIO_s* openNamedFile(const Py::Object& source) {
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
  return stream;
}

}  // namespace

// velquin/_mdffile.py decides what a source is: a file name (str), bytes to
// read where they lie, or a binary file object.
cIO_s* cMdfWrapper::openDataSource(const Py::Object& source, bool* owned) {
  if (PyUnicode_Check(source.ptr())) {
    *owned = true;
    return openNamedFile(source);
  }
  if (PyBytes_Check(source.ptr())) {
    m_streamOwner = source;
    cIO_s* view = cMdfSource::memoryStream(PyBytes_AS_STRING(source.ptr()),
                                           static_cast<uint64_t>(PyBytes_GET_SIZE(source.ptr())));
    if (!view) throw Py::MemoryError("Could not create the memory stream");
    *owned = true;
    return view;
  }
  Py::PythonClassObject<cIOWrapper> adapter(callObject(cIOWrapper::type(), Py::TupleN(source)));
  m_streamOwner = adapter;
  m_readsPython = true;
  *owned = false;
  return adapter.getCxxObject()->getInterface();
}

cMdfWrapper::cMdfWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<cMdfWrapper>(self, args, kwds) {
  ArgumentBinder binder(args, kwds);
  const Py::Object source = bindDataSource(binder);
  const Py::Object passwords = bindPasswordLookup(binder);
  m_source.reset(new cMdfSource(sourceLimitsFrom(kwds), passwordLookupOf(passwords)));

  bool owned = false;
  cIO_s* stream = openDataSource(source, &owned);
  CoreCallScope scope;
  cReason_clearDamage();  // strict reading asks what this file's opening stepped over
  bool opened = false;
  {
    // Decompressing and decrypting run without the interpreter lock unless
    // they read a file object; the password lookup takes it back.
    const GilRelease released(!m_readsPython);
    opened = m_source->unwrap(stream, owned);
  }
  // Past a container the file object is no longer read.
  m_readsPython = m_readsPython && m_source->readsGivenStream();
  if (opened) {
    const GilRelease released(!m_readsPython);
    opened = m_source->openMdf();
  }
  // A file object (or password lookup) that raised explains the failure
  // better than the core's message.
  scope.raiseParked();
  if (!opened) raiseSourceFailure(m_source->failure());
  m_source->logDecodeNotes();
  scope.raiseParked();
  noteSizeChange();
}

cMdfWrapper::~cMdfWrapper() {
  m_source.reset();
  m_streamOwner = Py::None();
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
  if (!m_owner.file()) {
    m_owner.m_user.store(std::thread::id());
    m_owner.m_use.unlock();
    throw Py::ValueError("I/O operation on closed MdfFile");
  }
}

cMdfWrapper::ExclusiveUse::~ExclusiveUse() {
  m_owner.noteSizeChange();
  m_owner.m_user.store(std::thread::id());
  m_owner.m_use.unlock();
}

// After every call that may have read the source: a source that changed
// size meanwhile is said once (warning) and noted for strict readers at
// every call; its note joins each data group's. An error the look raises in
// a file object is dropped: the call it follows reports its own.
void cMdfWrapper::noteSizeChange() const {
  // Not while an error propagates: a file object is not called then, and the
  // next call looks instead.
  if (!m_source || !file() || PyErr_Occurred() || std::uncaught_exceptions() > 0) return;
  CoreCallScope scope;
  try {
    if (m_sizeChange.empty()) m_sizeChange = m_source->sizeChange();
    scope.raiseParked();
  } catch (const Py::BaseException&) {
    PyErr_Clear();
  } catch (const std::exception&) {
  }
  if (m_sizeChange.empty()) return;
  if (!m_sizeChangeSaid) cMdfSourceLog_write(cMdfSourceLogLevel_warning, m_sizeChange.c_str());
  m_sizeChangeSaid = true;
  // The change explains what else the reads found (a file cut while read
  // looks cut short): it is the damage said.
  cReason_clearDamage();
  cReason_noteDamage(cReasonCode_io, m_sizeChange.c_str());
}

void cMdfWrapper::init_type() {
  behaviors().name("velquin.MdfFile");
  behaviors().doc("Read-only representation of a MDF file containing bus logging data");
  // Generic attribute handling needs no C++ object, so an instance whose
  // __init__ never ran cannot reach a null one.
  behaviors().type_object()->tp_getattro = PyObject_GenericGetAttr;
  behaviors().type_object()->tp_setattro = PyObject_GenericSetAttr;

  registerDataFrameMethods();
  registerArrowMethods();
  registerAttachmentsMethod();
  registerFinalizeMethod();
  registerWriteFramesMethod();
  registerDecodeNotesMethod();
  registerStatisticsMethods();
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
  if (!file()) return Py::None();
  const ExclusiveUse use(*this);  // never while a call is reading the file
  for (FileBorrower* borrower : m_borrowers) borrower->fileClosing();
  m_source->close();
  m_streamOwner = Py::None();
  return Py::None();
}

uint64_t cMdfWrapper::startTimeNs() const { return m_source->startTimeNs(); }

Py::Object cMdfWrapper::getStartTimeNs() const {
  const ExclusiveUse use(*this);
  return Py::Long(static_cast<unsigned long long>(startTimeNs()));
}

Py::Object cMdfWrapper::getMetaData() const {
  const ExclusiveUse use(*this);
  Py::Dict result;
  for (const cMdfSourceMetaValue& record : m_source->metaData()) {
    Py::Dict values;
    values["name"] = Py::String(record.name.c_str());
    values["description"] = Py::String(record.description.c_str());
    values["read_only"] = Py::Boolean(record.readOnly);
    values["unit"] = Py::String(record.unit.c_str());
    values["value_raw"] = Py::String(record.value.c_str());
    values["value_type"] = Py::String(record.type.c_str());
    result[Py::String(record.path.c_str())] = values;
  }
  return result;
}

// Only steps that decoded into a message count: the buffer of a record that
// did not decode holds nothing meaningful (a stale or zero time stamp).
