// velquin.finalize's entry point into the extension: an MdfFile, opened as
// usual, finalizes and sorts its tree in memory and writes it to the path the
// Python side chose (a temporary file it then renames into place).

#include <cerrno>
#include <new>
#include <string>

#include "cMdfWrapper.h"
#include "pyDeferredError.h"
#include "pyMethodSupport.h"
#include "pyTypeSupport.h"
#include "velquin/cMdfFinalize.h"

namespace {

// Passes writes through to the file and remembers whether any of them, or a
// seek, fell short: parts of the save do not report their write failures,
// and a file cut short by a full disk must never be taken for a finalized one.
struct WriteCheckingStream {
  cIO_s io;  // first: a cIO_s* is a pointer to this record
  cIO_s* inner;
  bool failed;
};

WriteCheckingStream* checkingOf(const cIO_s* stream) {
  return reinterpret_cast<WriteCheckingStream*>(const_cast<cIO_s*>(stream));
}

int64_t checkedWrite(cIO_s* stream, const void* data, uint64_t length) {
  WriteCheckingStream* self = checkingOf(stream);
  const int64_t written = cIO_write(self->inner, data, length);
  if (written < 0 || static_cast<uint64_t>(written) != length) self->failed = true;
  return written;
}

int64_t checkedTell(const cIO_s* stream) { return cIO_tell(checkingOf(stream)->inner); }

int64_t checkedSeek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  WriteCheckingStream* self = checkingOf(stream);
  const int64_t position = cIO_seek(self->inner, offset, origin);
  if (position < 0) self->failed = true;
  return position;
}

// No close: the owner closes the inner stream itself and checks its result.
const cIO_vtable_t kCheckingTable = {nullptr, checkedWrite, checkedTell, checkedSeek, nullptr};

void writeFinalized(const cMdf* file, const std::string& path) {
  cIO_s* output = cIO_file_open(path.c_str(), cIO_file_modeWrite);
  if (!output) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw Py::Exception();
  }
  WriteCheckingStream checking{{&kCheckingTable}, output, false};
  const bool saved = cMdf_save(file, &checking.io);
  const bool closed = cIO_close(output) == 0;
  if (!saved || checking.failed || !closed) {
    PyErr_SetObject(PyExc_OSError,
                    Py::TupleN(Py::Long(EIO), Py::String("Could not write the finalized file"),
                               Py::String(path))
                        .ptr());
    throw Py::Exception();
  }
}

}  // namespace

void cMdfWrapper::registerFinalizeMethod() {
  add_method("_finalize_into", pyMethodSupport::varArgs<cMdfWrapper, &cMdfWrapper::finalizeInto>,
             METH_VARARGS,
             "Finalize and sort the file and write it to a path (see velquin.finalize)");
}

Py::Object cMdfWrapper::finalizeInto(const Py::Tuple& args) {
  if (args.length() != 1) throw Py::TypeError("_finalize_into expects a path");
  const std::string path = fileNameOf(args[0], "destination");
  ExclusiveUse use(*this);
  CoreCallScope scope;
  // Reading a file object may fail in Python: that error is raised rather
  // than a file finalized from part of the data.
  const bool finalized = cMdf_finalizeAndSort(file());
  scope.raiseParked();
  if (!finalized) throw Py::MemoryError("Could not finalize the file");
  writeFinalized(file(), path);
  scope.raiseParked();
  return Py::None();
}
