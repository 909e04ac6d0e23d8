// Opening a source as the binding does (cMdfSource: containers, then the MDF
// file through the read-ahead buffer, of varying size) and reading everything
// it offers: every message of every data group through its walker, the
// time-ordered merge of them, the start time and the header-comment
// metadata. Input: the file; inputs of even size come from a source that
// returns short counts.
//
// Invariants: every walk ends within as many steps as the file has bytes;
// walking a group twice gives the same messages; payloads stay inside their
// message records; the merge yields exactly the groups' bus messages, in
// time order.

#include "fuzz_support.h"
#include "message_walk.h"
#include "velquin/cMdfMetaData.h"
#include "velquin/cMdfSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSource input(data, size);
  if (!input.stream()) return 0;
  cMdfSource source(fuzz::sourceLimitsFor(size));
  if (!source.open(input.stream(), false)) {
    if (source.failure().step == cMdfSourceStep::none) fuzz::fail("refused without a step");
    return 0;
  }
  const auto groups = fuzz::walkFile(source.file(), size + 1);
  fuzz::checkMerge(source, fuzz::messagesOf(groups));
  source.startTimeNs();
  cMdf_getStartTime(source.file(), false);
  cMdfMetaDataMap metadata;
  cMdf_getMetaData(&metadata, source.file());
  return 0;
}
