// MdfFile's Arrow stream: the core's batches of this file as an
// ArrowArrayStream in a PyCapsule named "arrow_array_stream", as the Arrow
// PyCapsule interface hands streams over. velquin/_arrow.py reads the
// arguments; this file only converts them.
//
// A consumer may pull batches from any thread, with or without the
// interpreter lock (DuckDB and Polars read on threads of their own), and may
// release the stream long after the MdfFile is out of sight: every callback
// takes the lock itself, the stream holds its MdfFile, and close() ends the
// stream's walk before the file goes.

#include "velquin/cMdfArrow.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "cMdfWrapper.h"
#include "messageFilterArgs.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMethodSupport.h"
#include "velquin/cMdfSource.h"

namespace {

class GilHeld {
 public:
  GilHeld() : m_state(PyGILState_Ensure()) {}
  ~GilHeld() { PyGILState_Release(m_state); }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE m_state;
};

// The text of the Python error set now, which is cleared: the consumer gets
// it through get_last_error.
std::string takeErrorText() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  std::string text = "reading the file failed";
  if (value) {
    if (PyObject* shown = PyObject_Str(value)) {
      if (const char* utf8 = PyUnicode_AsUTF8(shown)) text = utf8;
      Py_DECREF(shown);
    }
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

class FileFeed : public cMdfBatchFeed, public cMdfWrapper::FileBorrower {
 public:
  // With the interpreter lock.
  FileFeed(PyObject* owner, cMdfWrapper& file, std::unique_ptr<cMdfBatchProducer> producer)
      : m_owner(owner), m_file(file), m_producer(std::move(producer)) {
    Py_INCREF(m_owner);
  }
  ~FileFeed() override {
    const GilHeld held;
    m_file.endLoan(this, m_producer);
    Py_DECREF(m_owner);
  }

  std::unique_ptr<cMdfBatch> next(std::string* error) override {
    const GilHeld held;
    try {
      return m_file.nextBatchOf(m_producer);
    } catch (Py::BaseException&) {
      *error = takeErrorText();
    } catch (const std::bad_alloc&) {
      *error = "could not allocate a batch";
    }
    return nullptr;
  }

  void fileClosing() override { m_producer.reset(); }

 private:
  PyObject* m_owner;
  cMdfWrapper& m_file;
  std::unique_ptr<cMdfBatchProducer> m_producer;
};

void releaseCapsule(PyObject* capsule) {
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (!stream) {
    PyErr_Clear();
    return;
  }
  if (stream->release) stream->release(stream);
  delete stream;
}

}  // namespace

void cMdfWrapper::registerArrowMethods() {
  add_method("_arrow_stream", pyMethodSupport::varArgs<cMdfWrapper, &cMdfWrapper::arrowStream>,
             METH_VARARGS,
             "_arrow_stream(kinds, batch_rows, filter): a PyCapsule of an ArrowArrayStream "
             "(used by velquin._arrow)");
}

// args: kinds (bits 1 << type), batch rows, and the filter as
// velquin/_filters.py normalizes it (or None).
Py::Object cMdfWrapper::arrowStream(const Py::Tuple& args) {
  if (args.length() != 3) throw Py::TypeError("_arrow_stream takes 3 arguments");
  const unsigned long kinds = PyLong_AsUnsignedLong(args[0].ptr());
  const Py_ssize_t rows = PyLong_AsSsize_t(args[1].ptr());
  if (PyErr_Occurred()) throw Py::Exception();
  if ((kinds & cMdfBatch_everyKind) == 0) throw Py::ValueError("no message kind selected");
  if (rows < 1 || static_cast<size_t>(rows) > cMdfBatch_maxRows) {
    throw Py::ValueError("batch_rows out of range");
  }
  const MessageFilterArgs filter(args[2]);

  const ExclusiveUse use(*this);
  auto producer = std::make_unique<cMdfBatchProducer>(*m_source, static_cast<uint32_t>(kinds),
                                                      static_cast<size_t>(rows), filter.filter());
  if (producer->failed()) throw Py::MemoryError(producer->failure().text);
  auto feed = std::make_unique<FileFeed>(self().ptr(), *this, std::move(producer));
  m_borrowers.insert(feed.get());
  auto stream = std::make_unique<ArrowArrayStream>();
  if (!cMdfArrow_exportStream(std::move(feed), static_cast<uint32_t>(kinds), stream.get())) {
    throw Py::MemoryError("Could not create the Arrow stream");
  }
  PyObject* capsule = PyCapsule_New(stream.get(), "arrow_array_stream", releaseCapsule);
  if (!capsule) {
    stream->release(stream.get());
    throw Py::Exception();
  }
  stream.release();
  return Py::asObject(capsule);
}

std::unique_ptr<cMdfBatch> cMdfWrapper::nextBatchOf(std::unique_ptr<cMdfBatchProducer>& producer) {
  const ExclusiveUse use(*this);
  if (!producer) throw Py::ValueError("I/O operation on closed MdfFile");
  CoreCallScope scope;
  const cMdfBatch* batch;
  {
    const GilRelease released(readsWithoutPython());
    batch = producer->next();
  }
  scope.raiseParked();
  if (!batch && producer->failed()) throw Py::MemoryError(producer->failure().text);
  return batch ? producer->take() : nullptr;
}

void cMdfWrapper::endLoan(FileBorrower* borrower, std::unique_ptr<cMdfBatchProducer>& producer) {
  m_borrowers.erase(borrower);
  if (!producer) return;
  // The walk's buffers may share the file's reader with a call running on
  // another thread: they go once it is done.
  try {
    const ExclusiveUse use(*this);
    producer.reset();
  } catch (Py::BaseException&) {
    PyErr_Clear();
    producer.reset();
  }
}
