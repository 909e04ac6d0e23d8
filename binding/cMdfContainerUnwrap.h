#ifndef VELQUIN_BINDING_CMDFCONTAINERUNWRAP_H
#define VELQUIN_BINDING_CMDFCONTAINERUNWRAP_H

// The step of the MdfFile construction that peels "Generic File" containers
// (compressed or encrypted, possibly nested) off the data source.

#include <memory>
#include <string>

#include "CXX/Objects.hxx"
#include "velquin/cGenericFileUnpack.h"
#include "velquin/cIO.h"

// Closes the stream only when the binding owns it (a file it opened, or a
// decoded payload); a file object's stream belongs to its IOWrapper.
struct SourceStreamCloser {
  bool owned = false;
  void operator()(cIO_s* stream) const {
    if (owned) cIO_close(stream);
  }
};
using SourceStream = std::unique_ptr<cIO_s, SourceStreamCloser>;

// How far containers may unpack and where large payloads go, from the
// keyword-only arguments max_unpacked_size, max_unpack_ratio,
// spill_threshold and temp_dir (absent or None: the defaults).
struct UnpackSettings {
  cUnpackLimits limits = cUnpackLimits_default();
  uint64_t spillThreshold = cGenericFile_defaultSpillThreshold;
  std::string tempDirectory;  // empty: the usual temporary directory
};
UnpackSettings unpackSettingsFrom(const Py::Dict& keywords);

// Takes the opened data source and the password lookup (a callable that
// gives the password of a container identifier, or None) and returns the
// stream to open as MDF: the source itself when it is no container,
// otherwise the decoded payload of the innermost container (owned). Raises a
// Python error when a container cannot be unwrapped; every stream it owns by
// then has been closed.
SourceStream unwrapContainers(SourceStream source, const Py::Object& passwords,
                              const UnpackSettings& settings);

#endif
