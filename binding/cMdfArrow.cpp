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
#include <vector>

#include "cMdfWrapper.h"
#include "messageFilterArgs.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMethodSupport.h"
#include "velquin/cMdfBatchMerge.h"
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

// The merge of several files' feeds. Its own work (the copies into the
// merged batch) runs without the interpreter lock; each file's feed takes
// the lock back for its own call.
class MergedFeed : public cMdfBatchFeed {
 public:
  explicit MergedFeed(std::unique_ptr<cMdfBatchMerge> merge) : m_merge(std::move(merge)) {}
  std::unique_ptr<cMdfBatch> next(std::string* error) override {
    const GilRelease released(PyGILState_Check() != 0);
    return m_merge->next(error);
  }

 private:
  std::unique_ptr<cMdfBatchMerge> m_merge;
};

struct StreamArgs {
  uint32_t kinds;
  size_t rows;
};

// kinds (bits 1 << type) and batch rows, checked.
StreamArgs streamArgs(const Py::Object& kindsArg, const Py::Object& rowsArg) {
  const unsigned long kinds = PyLong_AsUnsignedLong(kindsArg.ptr());
  const Py_ssize_t rows = PyLong_AsSsize_t(rowsArg.ptr());
  if (PyErr_Occurred()) throw Py::Exception();
  if ((kinds & cMdfBatch_everyKind) == 0) throw Py::ValueError("no message kind selected");
  if (rows < 1 || static_cast<size_t>(rows) > cMdfBatch_maxRows) {
    throw Py::ValueError("batch_rows out of range");
  }
  return {static_cast<uint32_t>(kinds & cMdfBatch_everyKind), static_cast<size_t>(rows)};
}

// A str as UTF-8, any surrogates of undecodable file name bytes kept.
std::string utf8Of(const Py::Object& text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (bytes == nullptr) throw Py::Exception();
  const Py::Object encoded(bytes, true);
  return {PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr()))};
}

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
  add_method("_fleet_arrow_stream",
             pyMethodSupport::varArgs<cMdfWrapper, &cMdfWrapper::fleetArrowStream>, METH_VARARGS,
             "_fleet_arrow_stream(others, kinds, batch_rows, filters, names): a PyCapsule of an "
             "ArrowArrayStream of this file's and the others' batches merged in time order, "
             "with each row's file number (used by velquin._batch_merge)");
}

// args: kinds (bits 1 << type), batch rows, and the filter as
// velquin/_filters.py normalizes it (or None).
Py::Object cMdfWrapper::arrowStream(const Py::Tuple& args) {
  if (args.length() != 3) throw Py::TypeError("_arrow_stream takes 3 arguments");
  const StreamArgs stream = streamArgs(args[0], args[1]);
  const MessageFilterArgs filter(args[2]);
  return streamCapsule(feedOf(stream.kinds, stream.rows, filter.filter()), stream.kinds);
}

// args: the other files' handles (merged behind this one, in their order),
// kinds, batch rows, one filter per file (this one first), as _arrow_stream
// takes them, and one name per file for a failure to name it. The batches
// carry each row's file number.
Py::Object cMdfWrapper::fleetArrowStream(const Py::Tuple& args) {
  if (args.length() != 5) throw Py::TypeError("_fleet_arrow_stream takes 5 arguments");
  std::vector<cMdfWrapper*> wrappers{this};
  const Py::Sequence others(args[0]);
  for (Py_ssize_t i = 0; i < others.length(); ++i) {
    const Py::Object other = others[i];
    if (!cMdfWrapper::check(other)) throw Py::TypeError("not a velquin MdfFile handle");
    wrappers.push_back(Py::PythonClassObject<cMdfWrapper>(other).getCxxObject());
  }
  const StreamArgs stream = streamArgs(args[1], args[2]);
  // Each file's filter: times from the start of a file are its own.
  const Py::Sequence filters(args[3]), names(args[4]);
  const auto files = static_cast<Py_ssize_t>(wrappers.size());
  if (filters.length() != files || names.length() != files) {
    throw Py::ValueError("one filter and one name per file");
  }
  std::vector<std::unique_ptr<cMdfBatchFeed>> feeds;
  std::vector<std::string> named;
  for (Py_ssize_t i = 0; i < files; ++i) {
    named.push_back(utf8Of(names[i]));
    const MessageFilterArgs filter(filters[i]);
    feeds.push_back(
        wrappers[static_cast<size_t>(i)]->feedOf(stream.kinds, stream.rows, filter.filter()));
  }
  auto merge = std::make_unique<cMdfBatchMerge>(std::move(feeds), stream.rows, std::move(named));
  return streamCapsule(std::make_unique<MergedFeed>(std::move(merge)),
                       stream.kinds | cMdfBatch_sourceColumn);
}

std::unique_ptr<cMdfBatchFeed> cMdfWrapper::feedOf(uint32_t kinds, size_t rows,
                                                   const cMdfMessageFilter* filter) {
  const ExclusiveUse use(*this);
  auto producer = std::make_unique<cMdfBatchProducer>(*m_source, kinds, rows, filter);
  if (producer->failed()) throw Py::MemoryError(producer->failure().text);
  auto feed = std::make_unique<FileFeed>(self().ptr(), *this, std::move(producer));
  m_borrowers.insert(feed.get());
  return feed;
}

Py::Object cMdfWrapper::streamCapsule(std::unique_ptr<cMdfBatchFeed> feed, uint32_t columns) {
  auto stream = std::make_unique<ArrowArrayStream>();
  if (!cMdfArrow_exportStream(std::move(feed), columns, stream.get())) {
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
