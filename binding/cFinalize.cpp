// velquin.finalize's entry point into the extension: an MdfFile, opened as
// usual, finalizes and sorts its tree in memory and writes it to the path the
// Python side chose (a temporary file it then renames into place).

#include <cerrno>
#include <string>

#include "cMdfWrapper.h"
#include "pyDeferredError.h"
#include "pyMethodSupport.h"
#include "pyTypeSupport.h"

namespace {

void writeFinalized(const cMdfSource& source, const std::string& path) {
  const cMdfSourceSave saved = source.saveTo(path.c_str());
  if (saved == cMdfSourceSave::notOpened) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw Py::Exception();
  }
  if (saved != cMdfSourceSave::written) {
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
  const bool finalized = m_source->finalizeAndSort();
  scope.raiseParked();
  if (!finalized) throw Py::MemoryError("Could not finalize the file");
  writeFinalized(*m_source, path);
  scope.raiseParked();
  return Py::None();
}
