// Opening a file as the binding does and reading everything it offers: every
// message of every data group through the message container, the start time
// and the header-comment metadata. Input: the MDF file, read through the
// read-ahead buffer (of varying size; inputs of even size come from a source
// that returns short counts).
//
// Invariants: every walk ends within as many steps as the file has bytes;
// walking a group twice gives the same messages; payloads stay inside their
// message records.

#include "fuzz_support.h"
#include "message_walk.h"
#include "velquin/cIO_buffer.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfMetaData.h"

namespace {

constexpr uint64_t kBinderBufferSize = 262144;

struct FileCloser {
  void operator()(cMdf* file) const { cMdf_close(file); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discardLogLines();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StreamPtr memory = fuzz::memoryStream(data, size);
  if (!memory) return 0;
  fuzz::TrickleStream trickle(memory.get(), static_cast<uint32_t>(size));
  cIO_s* source = size % 2 == 0 ? trickle.stream() : memory.get();
  fuzz::StreamPtr buffered(
      cIO_bufferAlloc_ctor(source, false, size % 3 == 0 ? kBinderBufferSize : 1 + size % 97));
  if (!buffered) return 0;
  std::unique_ptr<cMdf, FileCloser> file(cMdf_open(buffered.get()));
  if (!file) return 0;
  fuzz::walkFile(file.get(), size + 1);
  cMdf_getStartTime(file.get(), true);
  cMdf_getStartTime(file.get(), false);
  cMdfMetaDataMap metadata;
  cMdf_getMetaData(&metadata, file.get());
  return 0;
}
