// Seeded random damage to valid containers: the readers must refuse it (or,
// where the format does not cover a field, return the original payload), and
// never crash or hang. Run under the sanitizers this doubles as a small fuzz
// corpus.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "container_support.h"
#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileCompressed.h"
#include "velquin/cGenericFileEncrypted.h"
#include "velquin/zf_log.h"

namespace {

using container_test::Bytes;
using container_test::readFixture;
using container_test::SpanStream;

struct StreamCloser {
  void operator()(cIO_s* s) const { cIO_close(s); }
};
using StreamPtr = std::unique_ptr<cIO_s, StreamCloser>;

const std::string kPassword = "velquin-test";

StreamPtr openAny(const Bytes& file) {
  SpanStream input(file);
  cGenericFileHeader header;
  if (!cGenericFile_readHeader(input.io(), &header)) return nullptr;
  if (header.kind == cGenericFile_kindCompressed) {
    return StreamPtr(cGenericFile_compressed_open(input.io(), &header));
  }
  return StreamPtr(
      cGenericFile_encrypted_open(input.io(), &header, kPassword.data(), kPassword.size()));
}

Bytes contentOf(cIO_s* stream) {
  cIO_seek(stream, 0, cIO_seekDirection_start);
  return container_test::drain(stream);
}

// Silences the expected checksum lines while the damaged files are opened.
struct QuietLog {
  int saved = _zf_log_global_output_lvl;
  QuietLog() { zf_log_set_output_level(ZF_LOG_FATAL + 1); }
  ~QuietLog() { zf_log_set_output_level(saved); }
};

TEST(ContainerMutations, FlippedBitsAreRefusedWhereTheFormatCoversThem) {
  QuietLog quiet;
  const Bytes payload = readFixture("payload.bin");
  std::mt19937 rng(99);
  struct Case {
    const char* file;
    size_t covered_from;  // first offset whose damage must be detected
  } cases[] = {{"cc_footer.gfc", 28}, {"ec_ok.gfe", 0}};
  for (const Case& c : cases) {
    const Bytes good = readFixture(c.file);
    for (int trial = 0; trial < 40; ++trial) {
      Bytes bad = good;
      const size_t offset = rng() % bad.size();
      bad[offset] ^= static_cast<uint8_t>(1u << (rng() % 8));
      StreamPtr opened = openAny(bad);
      if (offset >= c.covered_from) {
        EXPECT_FALSE(opened) << c.file << " offset " << offset;
      } else if (opened && offset >= 12 && offset < 20) {
        // Flags, kind and version decide acceptance; the identifier is unused here.
        EXPECT_EQ(contentOf(opened.get()), payload) << c.file << " offset " << offset;
      }
    }
  }
}

TEST(ContainerMutations, TruncatedFilesAreRefused) {
  QuietLog quiet;
  std::mt19937 rng(5);
  for (const char* name : {"cc_footer.gfc", "ec_ok.gfe", "ec_nested_cc.gfe"}) {
    const Bytes good = readFixture(name);
    for (int trial = 0; trial < 25; ++trial) {
      const Bytes cut(good.begin(), good.begin() + rng() % good.size());
      EXPECT_FALSE(openAny(cut)) << name << " cut at " << cut.size();
    }
  }
}

}  // namespace
