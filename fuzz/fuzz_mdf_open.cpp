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
#include "velquin/cMdf.h"
#include "velquin/cMdfMetaData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BufferedInput input(data, size);
  if (!input.stream()) return 0;
  fuzz::FilePtr file(cMdf_open(input.stream()));
  if (!file) return 0;
  fuzz::walkFile(file.get(), size + 1);
  cMdf_getStartTime(file.get(), true);
  cMdf_getStartTime(file.get(), false);
  cMdfMetaDataMap metadata;
  cMdf_getMetaData(&metadata, file.get());
  return 0;
}
