// Container unwrapping as the binding does it: read the "Generic File" header,
// open the reader of its kind, close the level below, and look at the payload
// again until no container remains. Input: the container file itself. Inputs
// of even size are read through a source that returns short counts.
//
// Invariants: a recognised header carries the magic; every returned payload
// stream is independent of the input (the input is closed before the payload
// is read) and reports a consistent size.

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileCompressed.h"
#include "velquin/cGenericFileEncrypted.h"

namespace {

// The password the seed corpus encrypts with (make_corpus.py).
constexpr char kPassword[] = "fuzz";
// Deeper nesting than any logger writes; the loop must end anyway.
constexpr int kMaxLevels = 8;
// Key derivation runs the file's count on every attempt; counts the reader
// accepts but that would slow the fuzzer to a crawl are skipped. Counts above
// the reader's ceiling still run: they must be refused before any derivation.
constexpr uint32_t kCheapIterations = 4096;

uint32_t statedIterations(const std::vector<uint8_t>& file) {
  if (file.size() < 36) return 0;
  return static_cast<uint32_t>(file[32]) << 24 | static_cast<uint32_t>(file[33]) << 16 |
         static_cast<uint32_t>(file[34]) << 8 | file[35];
}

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

cIO_s* openLevel(cIO_s* stream, const cGenericFileHeader& header,
                 const std::vector<uint8_t>& file) {
  switch (header.kind) {
    case cGenericFile_kindCompressed:
      return cGenericFile_compressed_open(stream, &header);
    case cGenericFile_kindEncrypted: {
      const uint32_t iterations = statedIterations(file);
      if (iterations > kCheapIterations && iterations <= cGenericFile_maxIterations) {
        return nullptr;
      }
      return cGenericFile_encrypted_open(stream, &header, kPassword, sizeof kPassword - 1);
    }
    default:
      return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSource source(data, size);
  cIO_s* input = source.stream();
  if (!input) return 0;

  std::vector<uint8_t> file(data, data + size);
  fuzz::StreamPtr level;  // the payload of the last container opened
  for (int depth = 0; depth < kMaxLevels; ++depth) {
    cIO_s* current = level ? level.get() : input;
    cGenericFileHeader header;
    if (!cGenericFile_readHeader(current, &header)) break;
    if (file.size() < cGenericFile_headerSize ||
        std::memcmp(header.magic, "Generic File", cGenericFile_magicSize) != 0) {
      fuzz::fail("header accepted without the magic");
    }
    fuzz::StreamPtr payload(openLevel(current, header, file));
    if (!payload) break;
    // The payload must live on after the level below is gone.
    level = std::move(payload);
    if (depth == 0) source.closeMemory();
    const int64_t size_reported = cIO_getSize(level.get());
    file = contentOf(level.get());
    if (size_reported != static_cast<int64_t>(file.size())) fuzz::fail("payload size wrong");
  }
  return 0;
}
