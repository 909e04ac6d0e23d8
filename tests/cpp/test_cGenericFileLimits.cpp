/*
 * Unpacks containers under size, ratio and memory limits and checks where the work stops and which
 * reason is reported. One cGenericFileUnpack, set up for the outermost source, is handed to
 * openLevel for each level from the outside in; it carries the running byte total and the memory
 * use from one level to the next. A refused level yields a null stream, and the cause is then read
 * from budget.exceeded and from the cReason code and text. Setting up a new cGenericFileUnpack for
 * an inner level would start the count afresh and defeat the nested checks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "container_support.h"
#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileCompressed.h"
#include "velquin/cGenericFileEncrypted.h"
#include "velquin/cReason.h"

namespace {

using container_test::Bytes;
using container_test::readFixture;
using container_test::SpanStream;

struct StreamCloser {
  void operator()(cIO_s* s) const { cIO_close(s); }
};
using StreamPtr = std::unique_ptr<cIO_s, StreamCloser>;

const std::string kPassword = "velquin-test";
constexpr uint64_t kFloor = cUnpackBudget_ratioFloor;

// One level of unwrapping, as the binding does it.
StreamPtr openLevel(cIO_s* input, cGenericFileUnpack* unpack) {
  cGenericFileHeader header;
  if (!cGenericFile_readHeader(input, &header)) return nullptr;
  // Every kind other than encrypted goes to the compressed opener, so there is no third outcome
  // here for an unknown kind.
  if (header.kind == cGenericFile_kindEncrypted) {
    return StreamPtr(cGenericFile_encrypted_openWith(input, &header, kPassword.data(),
                                                     kPassword.size(), unpack));
  }
  return StreamPtr(cGenericFile_compressed_openWith(input, &header, unpack));
}

// Call this once per outermost source and reuse the result for inner levels. A null directory
// leaves the place for spilled payloads to the library.
cGenericFileUnpack unpackFor(cIO_s* source, cUnpackLimits limits = cUnpackLimits_default(),
                             uint64_t threshold = cGenericFile_defaultSpillThreshold,
                             const char* directory = nullptr) {
  cGenericFileUnpack unpack;
  cGenericFileUnpack_init(&unpack, limits, threshold, directory, source);
  return unpack;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  // With a start position of 0, rfind can match only at index 0, so it compares the prefix once
  // instead of searching the whole text.
  return text.rfind(prefix, 0) == 0;
}

Bytes contentOf(cIO_s* stream) {
  EXPECT_EQ(cIO_seek(stream, 0, cIO_seekDirection_start), 0);
  return container_test::drain(stream);
}

// The bomb expands 4369:1; the copy stops at the first piece past the floor
// the ratio limit grants a small source, long before its 64 MiB.
TEST(ContainerLimits, BombStopsAtTheRatioLimit) {
  const Bytes file = readFixture("cc_bomb_64M.gfc");
  SpanStream input(file);
  // At 4369:1, 64 MiB comes from roughly 15 KB, for which 100:1 alone would allow about 1.5 MB;
  // the floor is what applies.
  cGenericFileUnpack unpack = unpackFor(input.io());
  EXPECT_FALSE(openLevel(input.io(), &unpack));
  EXPECT_EQ(unpack.budget.exceeded, cUnpackLimit_ratio);
  EXPECT_EQ(cReason_getCode(), cReasonCode_limit);
  // The piece that would cross the floor is not counted, so the total rests exactly on it.
  EXPECT_EQ(unpack.budget.unpacked, kFloor);
  // Only the start is compared, because the text goes on with a position after "near".
  EXPECT_TRUE(startsWith(cReason_getText(),
                         "compressed container at level 1: expansion limit of "
                         "100:1 on a source of " +
                             std::to_string(file.size()) + " bytes reached near "))
      << cReason_getText();
}

// Each level alone would be allowed far more; the levels share one budget.
TEST(ContainerLimits, NestedBombCountsTheTotal) {
  const Bytes file = readFixture("cc_nested_bomb.gfc");
  SpanStream input(file);
  cGenericFileUnpack unpack = unpackFor(input.io());
  // The first level stays open in this variable because the second level reads from it.
  StreamPtr inner = openLevel(input.io(), &unpack);
  ASSERT_TRUE(inner);
  // Taken before the second open, which adds its own bytes to the same counter.
  const uint64_t firstLevel = unpack.budget.unpacked;
  EXPECT_EQ(static_cast<int64_t>(firstLevel), cIO_getSize(inner.get()));
  EXPECT_FALSE(openLevel(inner.get(), &unpack));
  EXPECT_EQ(unpack.budget.exceeded, cUnpackLimit_ratio);
  EXPECT_LE(unpack.budget.unpacked, kFloor);
  // The first level's size need not leave room for a whole number of pieces, so the total may stop
  // up to 4095 bytes short of the floor.
  EXPECT_GT(unpack.budget.unpacked, kFloor - 4096);
  EXPECT_TRUE(startsWith(cReason_getText(), "compressed container at level 2: expansion limit"))
      << cReason_getText();
}

TEST(ContainerLimits, SizeLimitAppliesToEveryKind) {
  const Bytes payload = readFixture("payload.bin");
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {
      {"cc_footer.gfc", "compressed container at level 1: unpacked size limit of "},
      {"ec_ok.gfe", "encrypted container at level 1: unpacked size limit of "},
  };
  for (const Case& c : cases) {
    const Bytes file = readFixture(c.file);
    // The limit is inclusive: a payload of exactly that size opens, and a limit one byte smaller
    // refuses it.
    for (const uint64_t limit : {uint64_t{payload.size()}, uint64_t{payload.size() - 1}}) {
      SpanStream input(file);
      // The second limit is 0, and the fitting run must still open, so a zero there does not mean
      // that nothing may be unpacked.
      cGenericFileUnpack unpack = unpackFor(input.io(), {limit, 0});
      StreamPtr opened = openLevel(input.io(), &unpack);
      const bool fits = limit == payload.size();
      EXPECT_EQ(static_cast<bool>(opened), fits) << c.file << " " << limit;
      if (fits) {
        EXPECT_EQ(contentOf(opened.get()), payload);
        // The fitting run of ec_ok.gfe follows the refused run of cc_footer.gfc, so the reason
        // left by that failure must be gone by now.
        EXPECT_EQ(cReason_getCode(), cReasonCode_none);
      } else {
        EXPECT_EQ(unpack.budget.exceeded, cUnpackLimit_size);
        EXPECT_TRUE(startsWith(cReason_getText(), c.reason + std::to_string(limit)))
            << cReason_getText();
      }
    }
  }
}

// What a payload keeps in memory is what the next level may not: with the
// threshold between the first level's size and both levels' sizes, the
// second level spills.
TEST(ContainerLimits, LevelsShareTheMemoryThreshold) {
  const Bytes file = readFixture("ec_nested_cc.gfe");
  const Bytes payload = readFixture("payload.bin");
  // The encrypted container adds 68 bytes, so the rest of the file is the size of the first
  // level's plaintext.
  const uint64_t firstLevel = file.size() - 68;
  struct Case {
    // The second row leaves payload.size() / 2 bytes after the first level, too few for the
    // second. The third row holds half of the first level and is too small for either.
    uint64_t threshold;
    bool firstInMemory;
    bool secondInMemory;
  } cases[] = {
      {uint64_t{1} << 30, true, true},
      {firstLevel + payload.size() / 2, true, false},
      {firstLevel / 2, false, false},
      {0, false, false},
  };
  for (const Case& c : cases) {
    SpanStream input(file);
    cGenericFileUnpack unpack = unpackFor(input.io(), cUnpackLimits_default(), c.threshold);
    StreamPtr first = openLevel(input.io(), &unpack);
    ASSERT_TRUE(first);
    // A value above 0 means that the level just opened is held in memory; a spilled level reports
    // 0.
    EXPECT_EQ(unpack.sourceInMemory > 0, c.firstInMemory) << c.threshold;
    EXPECT_LE(unpack.sourceInMemory, c.threshold);
    // Saved now because the next open replaces sourceInMemory with the second level's own figure
    // instead of adding to it.
    const uint64_t firstHeld = unpack.sourceInMemory;
    StreamPtr second = openLevel(first.get(), &unpack);
    ASSERT_TRUE(second);
    EXPECT_EQ(unpack.sourceInMemory > 0, c.secondInMemory) << c.threshold;
    EXPECT_LE(firstHeld + unpack.sourceInMemory, c.threshold);
    // The content must be the same whether a level was kept in memory or spilled.
    EXPECT_EQ(contentOf(second.get()), payload);
  }
}

TEST(ContainerLimits, PayloadThatCannotSpillSaysWhy) {
  const Bytes file = readFixture("cc_footer.gfc");
  SpanStream input(file);
  // A threshold of 0 forces even a small payload out of memory, so the open depends on a directory
  // that does not exist.
  cGenericFileUnpack unpack =
      unpackFor(input.io(), cUnpackLimits_default(), 0, "/nonexistent-velquin-directory");
  EXPECT_FALSE(openLevel(input.io(), &unpack));
  // No limit was hit, which keeps an I/O failure distinct from a refusal by the budget.
  EXPECT_EQ(unpack.budget.exceeded, cUnpackLimit_none);
  EXPECT_EQ(cReason_getCode(), cReasonCode_io);
  // The whole text is compared, including the system's own wording for ENOENT at its end.
  EXPECT_STREQ(cReason_getText(),
               "compressed container at level 1: could not create a temporary file in "
               "/nonexistent-velquin-directory: No such file or directory");
}

}  // namespace
