/*
 * Creates MDF files from Python, either from columns of frames or straight from the frames of
 * opened files. The constructor opens a stream on the path and a core writer on that stream;
 * write_columns and flush then work on this writer until finish or abandon closes both, after
 * which live() refuses further writing. Columns are lent through the buffer protocol and read in
 * place, so they stay held while the core runs without the interpreter lock. The second half adds
 * methods to cMdfWrapper: writeFramesInto takes hold of several files at once and has the core
 * write their filtered frames into a live writer.
 */
#include "cMdfWriterWrapper.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cMdfWrapper.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMdfError.h"
#include "pyMethodSupport.h"
#include "pyTypeSupport.h"

namespace {

// Holds a column's buffer while the core reads it.
class Column {
 public:
  Column() = default;
  // None leaves the column unheld, and as() then gives the null pointer that stands for an absent
  // column. Only the length in bytes is compared with the rows, so 10 rows of 4-byte identifiers
  // need at least 40 bytes; the item type is up to the caller.
  Column(const Py::Object& object, size_t itemSize, size_t items, const char* name) {
    if (object.isNone()) return;
    // Asks for contiguous memory because the core walks the column through a plain pointer; an
    // array with gaps between its items raises here.
    if (PyObject_GetBuffer(object.ptr(), &m_view, PyBUF_ANY_CONTIGUOUS) != 0) throw Py::Exception();
    m_held = true;
    if (static_cast<size_t>(m_view.len) < itemSize * items) {
      throw Py::ValueError(std::string("column ") + name + " is shorter than the frames");
    }
  }
  // Releasing a buffer needs the interpreter lock, so a Column has to outlive the block that gives
  // the lock up.
  ~Column() {
    if (m_held) PyBuffer_Release(&m_view);
  }
  // A copy would release the same view a second time.
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

  template <class T>
  const T* as() const {
    return m_held ? static_cast<const T*>(m_view.buf) : nullptr;
  }
  size_t bytes() const { return m_held ? static_cast<size_t>(m_view.len) : 0; }

 private:
  Py_buffer m_view{};
  bool m_held = false;
};

// -1 is both a valid number and the error result, so the pending exception decides. Integers
// beyond 64 bits raise OverflowError.
long long integerOf(const Py::Object& value) {
  const long long number = PyLong_AsLongLong(value.ptr());
  if (number == -1 && PyErr_Occurred()) throw Py::Exception();
  return number;
}

}  // namespace

cMdfWriterWrapper::cMdfWriterWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<cMdfWriterWrapper>(self, args, kwds) {
  // (path, start_ns, time_zone_minutes, daylight_saving_minutes, comment, compress)
  if (args.length() != 6) throw Py::TypeError("_MdfWriter takes 6 arguments");
  // The arguments are converted before the stream is opened, so one of the wrong type raises while
  // the path is still untouched.
  const Py::Object timeZone = args[2], daylightSaving = args[3], commentBytes = args[4];
  const std::string path = fileNameOf(args[0], "path");
  cMdfWriterOptions options{};
  options.startTimeNs = integerOf(args[1]);
  // The offsets count only as a pair: if either is None, both stay zero and timeOffsetsValid stays
  // false.
  if (!timeZone.isNone() && !daylightSaving.isNone()) {
    options.timeZoneMinutes = static_cast<int16_t>(integerOf(timeZone));
    options.daylightSavingMinutes = static_cast<int16_t>(integerOf(daylightSaving));
    options.timeOffsetsValid = true;
  }
  std::string comment;
  if (!commentBytes.isNone()) {
    if (!PyBytes_Check(commentBytes.ptr())) throw Py::TypeError("comment must be bytes");
    comment.assign(PyBytes_AS_STRING(commentBytes.ptr()), PyBytes_GET_SIZE(commentBytes.ptr()));
  }
  // The options point into the local string, which lives until the constructor returns and so
  // covers the open call below. The length goes along, so the bytes may contain zeros.
  options.comment = comment.data();
  options.commentLength = comment.size();
  options.compress = args[5].isTrue();
  m_stream = cIO_file_open(path.c_str(), cIO_file_modeWrite);
  if (!m_stream) {
    // Must directly follow the failed open, as it builds the exception from errno, which another
    // call could change.
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw Py::Exception();
  }
  m_writer = cMdfFrameWriter_open(m_stream, &options);
  if (!m_writer) {
    // A constructor that throws gets no destructor call, so the stream has to be closed by hand
    // here.
    closeStream();
    throwMdfError("Could not start the MDF file");
  }
}

// The writer goes before the stream it was opened on. An object dropped without finish() ends as
// it would with abandon().
cMdfWriterWrapper::~cMdfWriterWrapper() {
  cMdfFrameWriter_close(m_writer);
  closeStream();
}

// Clearing the pointer makes a second call do nothing. The result of the close is dropped, which
// is why finish() closes the stream itself.
void cMdfWriterWrapper::closeStream() {
  if (m_stream) cIO_close(m_stream);
  m_stream = nullptr;
}

void cMdfWriterWrapper::init_type() {
  behaviors().name("velquin._MdfWriter");
  behaviors().doc("The core's streaming MDF 4 writer (see velquin.MdfWriter)");
  behaviors().type_object()->tp_getattro = PyObject_GenericGetAttr;
  behaviors().type_object()->tp_setattro = PyObject_GenericSetAttr;
  add_method("write_columns",
             pyMethodSupport::varArgs<cMdfWriterWrapper, &cMdfWriterWrapper::writeColumns>,
             METH_VARARGS, "Adds frames given as columns");
  add_method("flush", pyMethodSupport::noArgs<cMdfWriterWrapper, &cMdfWriterWrapper::flush>,
             METH_NOARGS, "Writes every buffered record");
  add_method("finish", pyMethodSupport::noArgs<cMdfWriterWrapper, &cMdfWriterWrapper::finish>,
             METH_NOARGS, "Finishes the file and closes it");
  add_method("abandon", pyMethodSupport::noArgs<cMdfWriterWrapper, &cMdfWriterWrapper::abandon>,
             METH_NOARGS, "Closes the file unfinished");
  add_method("frame_count",
             pyMethodSupport::noArgs<cMdfWriterWrapper, &cMdfWriterWrapper::frameCount>,
             METH_NOARGS, "Frames taken so far");
  behaviors().readyType();
}

cMdfFrameWriter* cMdfWriterWrapper::live() {
  if (!m_writer) throw Py::ValueError("the writer is closed");
  return m_writer;
}

// Collects the columns as pointers in one cMdfWriterFrames, checks sizes and payload offsets, and
// hands the whole set to the core in one call.
Py::Object cMdfWriterWrapper::writeColumns(const Py::Tuple& args) {
  if (args.length() != 16) throw Py::TypeError("write_columns takes 16 arguments");
  cMdfFrameWriter* writer = live();
  const long long count = integerOf(args[0]);
  if (count < 0) throw Py::ValueError("rows must not be negative");
  const size_t rows = static_cast<size_t>(count);
  cMdfWriterFrames frames{};
  frames.rows = rows;
  const Py::Object kindArgument = args[1];
  // An integer gives all rows the same kind through singleKind, and the Kind column then stays
  // null; otherwise the argument is a column with one byte per row.
  const bool oneKind = PyLong_Check(kindArgument.ptr());
  if (oneKind) frames.singleKind = static_cast<uint8_t>(integerOf(kindArgument));
  const Column kind(oneKind ? Py::None() : kindArgument, 1, rows, "Kind");
  // The offsets have one entry more than there are rows, so that the last payload has an end too:
  // two payloads of 8 and 3 bytes have the offsets 0, 8 and 11. The payload's size cannot be told
  // from the rows, so it is required to have 0 items here and is checked against the offsets
  // below.
  const Column time(args[2], 8, rows, "TimeStamp"), bus(args[3], 1, rows, "BusChannel"),
      id(args[4], 4, rows, "ID"), ide(args[5], 1, rows, "IDE"), dlc(args[6], 1, rows, "DLC"),
      dataLength(args[7], 1, rows, "DataLength"), dir(args[8], 1, rows, "Dir"),
      edl(args[9], 1, rows, "EDL"), esi(args[10], 1, rows, "ESI"), brs(args[11], 1, rows, "BRS"),
      errorType(args[12], 1, rows, "ErrorType"),
      received(args[13], 1, rows, "ReceivedDataBytesCount"),
      offsets(args[14], 4, rows + 1, "DataBytes"), payload(args[15], 1, 0, "DataBytes");
  // The time stamps are the one column that must be present, even for zero rows.
  if (!time.as<int64_t>()) throw Py::ValueError("frames need their time stamps");
  frames.kind = kind.as<uint8_t>();
  frames.timestampNs = time.as<int64_t>();
  frames.busChannel = bus.as<uint8_t>();
  frames.id = id.as<uint32_t>();
  frames.ide = ide.as<uint8_t>();
  frames.dlc = dlc.as<uint8_t>();
  frames.dataLength = dataLength.as<uint8_t>();
  frames.dir = dir.as<uint8_t>();
  frames.edl = edl.as<uint8_t>();
  frames.esi = esi.as<uint8_t>();
  frames.brs = brs.as<uint8_t>();
  frames.errorType = errorType.as<uint8_t>();
  frames.received = received.as<uint8_t>();
  frames.payloadOffsets = offsets.as<int32_t>();
  frames.payload = payload.as<uint8_t>();
  if (frames.payloadOffsets && rows) {
    // Every payload must lie in the payload buffer.
    for (size_t i = 0; i <= rows; ++i) {
      const int32_t at = frames.payloadOffsets[i];
      // An offset equal to the buffer's size is allowed, as it is where the last payload ends.
      // Without a payload column the size is 0, so offsets other than 0 are refused.
      if (at < 0 || static_cast<size_t>(at) > payload.bytes()) {
        throw Py::ValueError("a payload offset lies outside the payload buffer");
      }
    }
  }
  bool ok = false;
  {
    // Other Python threads may run during the write; the Column objects still hold their buffers.
    // The block ends before throwMdfError, which needs the interpreter lock.
    GilRelease release;
    ok = cMdfFrameWriter_write(writer, &frames);
  }
  if (!ok) throwMdfError("Could not write the frames");
  return Py::None();
}

Py::Object cMdfWriterWrapper::flush() {
  cMdfFrameWriter* writer = live();
  bool ok = false;
  {
    GilRelease release;
    ok = cMdfFrameWriter_flush(writer);
  }
  if (!ok) throwMdfError("Could not write the frames");
  return Py::None();
}

Py::Object cMdfWriterWrapper::finish() {
  cMdfFrameWriter* writer = live();
  bool ok = false;
  {
    GilRelease release;
    ok = cMdfFrameWriter_finish(writer);
  }
  // Writer and stream are closed and cleared before the results are looked at, so a failed finish
  // also leaves the object closed and a later live() raises ValueError.
  cMdfFrameWriter_close(m_writer);
  m_writer = nullptr;
  const bool closed = cIO_close(m_stream) == 0;
  m_stream = nullptr;
  // A failure of the writer is reported ahead of one from closing the stream.
  if (!ok) throwMdfError("Could not finish the MDF file");
  if (!closed) {
    // The tuple becomes the arguments of OSError, so Python code sees EIO as its errno.
    PyErr_SetObject(PyExc_OSError,
                    Py::TupleN(Py::Long(EIO), Py::String("Could not close the MDF file")).ptr());
    throw Py::Exception();
  }
  return Py::None();
}

// Does not go through live(), so an already closed writer raises no ValueError here.
Py::Object cMdfWriterWrapper::abandon() {
  cMdfFrameWriter_close(m_writer);
  m_writer = nullptr;
  closeStream();
  return Py::None();
}

Py::Object cMdfWriterWrapper::frameCount() const {
  return Py::Long(static_cast<unsigned long long>(cMdfFrameWriter_frameCount(m_writer)));
}

namespace {

// None gives the same empty vector as an empty sequence, so the filter cannot tell the two apart.
template <class T>
std::vector<T> numbersOf(const Py::Object& values) {
  std::vector<T> out;
  if (values.isNone()) return out;
  const Py::Sequence sequence(values);
  for (Py_ssize_t i = 0; i < sequence.length(); ++i) {
    out.push_back(static_cast<T>(integerOf(sequence[i])));
  }
  return out;
}

}  // namespace

void cMdfWrapper::registerWriteFramesMethod() {
  add_method("_write_frames_into",
             pyMethodSupport::varArgs<cMdfWrapper, &cMdfWrapper::writeFramesInto>, METH_VARARGS,
             "Writes the frames of this file and others into an _MdfWriter (see velquin.convert)");
  add_method("_time_offsets", pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::timeOffsets>,
             METH_NOARGS, "(time zone, daylight saving) offsets in minutes, or None");
}

Py::Object cMdfWrapper::timeOffsets() const {
  const ExclusiveUse use(*this);
  if (!file()) throw Py::ValueError("I/O operation on closed MdfFile");
  int timeZone = 0, daylightSaving = 0;
  if (!m_source->timeOffsets(&timeZone, &daylightSaving)) return Py::None();
  return Py::TupleN(Py::Long(timeZone), Py::Long(daylightSaving));
}

// Gathers this file and the others, builds the filter, takes hold of every file and then lets the
// core write them all in a single call.
Py::Object cMdfWrapper::writeFramesInto(const Py::Tuple& args) {
  // (writer, others, kinds, start_ns, end_ns, channels, ids)
  if (args.length() != 7) throw Py::TypeError("_write_frames_into takes 7 arguments");
  const Py::Object writerObject = args[0];
  // The type has to be checked before getCxxObject(), which takes the object to be a writer.
  if (!cMdfWriterWrapper::check(writerObject)) throw Py::TypeError("not a velquin._MdfWriter");
  cMdfFrameWriter* writer =
      Py::PythonClassObject<cMdfWriterWrapper>(writerObject).getCxxObject()->live();
  std::vector<cMdfWrapper*> wrappers{this};
  const Py::Sequence others(args[1]);
  for (Py_ssize_t i = 0; i < others.length(); ++i) {
    const Py::Object other = others[i];
    if (!cMdfWrapper::check(other)) throw Py::TypeError("not a velquin MdfFile handle");
    wrappers.push_back(Py::PythonClassObject<cMdfWrapper>(other).getCxxObject());
  }
  cMdfFrameFilter filter;
  filter.kinds = static_cast<uint32_t>(integerOf(args[2]));
  const Py::Object start = args[3], end = args[4];
  if (!start.isNone()) filter.startNs = integerOf(start);
  if (!end.isNone()) filter.endNs = integerOf(end);
  filter.channels = numbersOf<uint8_t>(args[5]);
  // Identifiers as inclusive (first, last) ranges.
  const Py::Object ranges = args[6];
  // Each range must hold exactly two numbers: (256, 511) takes the identifiers from 256 up to and
  // including 511, while None in place of a range gives no numbers and raises.
  if (!ranges.isNone()) {
    const Py::Sequence sequence(ranges);
    for (Py_ssize_t i = 0; i < sequence.length(); ++i) {
      const std::vector<uint32_t> range = numbersOf<uint32_t>(sequence[i]);
      if (range.size() != 2) throw Py::ValueError("an identifier range is (first, last)");
      filter.idRanges.emplace_back(range[0], range[1]);
    }
  }
  // ExclusiveUse can be neither copied nor moved, so the vector keeps pointers to them. All files
  // stay held until the function returns or throws.
  std::vector<std::unique_ptr<ExclusiveUse>> uses;
  std::vector<cMdf*> files;
  bool withoutPython = true;
  for (cMdfWrapper* wrapper : wrappers) {
    // Taken before file() is read, so that another thread's close() cannot release the file in
    // between.
    uses.push_back(std::make_unique<ExclusiveUse>(*wrapper));
    if (!wrapper->file()) throw Py::ValueError("I/O operation on closed MdfFile");
    files.push_back(wrapper->file());
    // One file that reads through a Python object is enough to keep the interpreter lock for the
    // whole call, because the core reads all the files within it.
    withoutPython = withoutPython && wrapper->readsWithoutPython();
  }
  CoreCallScope scope;
  uint64_t withoutTime = 0;
  bool ok = false;
  {
    GilRelease release(withoutPython);
    ok = cMdfFrameWriter_writeFiles(writer, files.data(), files.size(), filter, &withoutTime);
  }
  // Comes before the check of ok, so an error raised by a file object reaches the caller as itself
  // and not as the general MDF error.
  scope.raiseParked();
  if (!ok) throwMdfError("Could not write the frames");
  // The result is the core's withoutTime count, not the number of frames written.
  return Py::Long(static_cast<unsigned long long>(withoutTime));
}
