// A finalized and sorted copy of the source's file: the tree finalized in
// memory, then written to a new file.
#include "velquin/cMdfFinalize.h"
#include "velquin/cMdfSource.h"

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

// No close: saveTo closes the inner stream itself and checks its result.
const cIO_vtable_t kCheckingTable = {nullptr, checkedWrite, checkedTell, checkedSeek, nullptr};

}  // namespace

bool cMdfSource::finalizeAndSort() { return m_file && cMdf_finalizeAndSort(m_file); }

cMdfSourceSave cMdfSource::saveTo(const char* path) const {
  cIO_s* output = cIO_file_open(path, cIO_file_modeWrite);
  if (!output) return cMdfSourceSave::notOpened;
  WriteCheckingStream checking{{&kCheckingTable}, output, false};
  const bool saved = cMdf_save(m_file, &checking.io);
  const bool closed = cIO_close(output) == 0;
  return saved && !checking.failed && closed ? cMdfSourceSave::written : cMdfSourceSave::notWritten;
}
