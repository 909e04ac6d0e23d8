// Container unwrapping as the binding does it (cMdfSource::unwrap): read the
// "Generic File" header, open the reader of its kind, close the level below,
// and look at the payload again until no container remains. Input: the
// container file itself. Inputs of even size are read through a source that
// returns short counts.
//
// Invariants: a container is recognised only behind the magic; a refusal
// names its step; the payload is independent of the input (the input is
// closed before the payload is read) and reports a consistent size.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "velquin/cMdfSource.h"

namespace {

// The password the seed corpus encrypts with (make_corpus.py).
constexpr char kPassword[] = "fuzz";
// Key derivation runs the file's count on every attempt: counts above this
// are refused before any derivation, as are those above the reader's own
// ceiling.
constexpr uint32_t kCheapIterations = 4096;

std::vector<uint8_t> contentOf(cIO_s* stream) {
  std::vector<uint8_t> out;
  if (cIO_seek(stream, 0, cIO_seekDirection_start) != 0) fuzz::fail("payload cannot seek to 0");
  uint8_t piece[4096];
  for (int64_t got = cIO_read(stream, piece, sizeof piece); got > 0;
       got = cIO_read(stream, piece, sizeof piece)) {
    out.insert(out.end(), piece, piece + got);
  }
  return out;
}

cMdfSourceLimits fuzzLimits() {
  cMdfSourceLimits limits;
  // Deeper nesting than any logger writes; the loop must end anyway.
  limits.maxNestingLevels = 8;
  limits.maxKeyIterations = kCheapIterations;
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSource input(data, size);
  if (!input.stream()) return 0;
  cMdfSource source(fuzzLimits(), [](uint32_t, std::string* password) {
    *password = kPassword;
    return true;
  });
  const bool unwrapped = source.unwrap(input.stream(), false);
  const bool magic = size >= 12 && std::memcmp(data, "Generic File", 12) == 0;
  if (source.levels() > 0 && !magic) fuzz::fail("container accepted without the magic");
  if (!unwrapped) {
    if (source.failure().step == cMdfSourceStep::none) fuzz::fail("refused without a step");
    return 0;
  }
  if (source.readsGivenStream()) return 0;
  // The payload must live on after the source's input is gone.
  input.closeMemory();
  const int64_t reported = cIO_getSize(source.innermost());
  if (reported != static_cast<int64_t>(contentOf(source.innermost()).size())) {
    fuzz::fail("payload size wrong");
  }
  return 0;
}
