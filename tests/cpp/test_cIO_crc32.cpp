/*
 * Checks the CRC-32 function against known values and the checksum stream that updates a register
 * while bytes pass through it. The function returns the finished value; the stream exposes the raw
 * register, which starts at 0xFFFFFFFF and is not inverted at the end, so for the same bytes the
 * two are complements: 0xCBF43926 and 0x340BC6D9. A checksum stream borrows its inner stream, so
 * the tests declare the inner one first and it is destroyed last.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream_helpers.h"
#include "velquin/cIO_crc32.h"
#include "velquin/crc32.h"

namespace {

using test_streams::contentOf;
using test_streams::memoryWith;
using test_streams::StreamPtr;

// Spelled as single characters because a string literal would add a terminating zero as a tenth
// byte.
const unsigned char kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

struct CrcCase {
  // Becomes part of the generated test name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  std::vector<unsigned char> bytes;
  uint32_t crc;
};

class Crc32 : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc32, MatchesKnownValues) {
  const CrcCase& c = GetParam();
  EXPECT_EQ(crc_32(c.bytes.data(), c.bytes.size()), c.crc);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Crc32,
    ::testing::Values(CrcCase{"Check", {kCheckInput, kCheckInput + 9}, 0xCBF43926u},
                      CrcCase{"SingleZero", {0x00}, 0xD202EF8Du},
                      CrcCase{"AllOnes", {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
                      CrcCase{"Empty", {}, 0u}),
    [](const ::testing::TestParamInfo<CrcCase>& info) { return info.param.name; });

// Null data gives the same 0 as empty input even though the length says 9.
TEST(Crc32Function, NullDataIsZero) { EXPECT_EQ(crc_32(nullptr, 9), 0u); }

// The same nine bytes in differently sized reads must end in one register.
class Crc32StreamPieces : public ::testing::TestWithParam<std::vector<uint64_t>> {};

TEST_P(Crc32StreamPieces, ReadRegisterIsComplementOfCrc) {
  StreamPtr inner = memoryWith({kCheckInput, kCheckInput + 9});
  StreamPtr checksum(cIO_crc32_ctor(inner.get()));
  ASSERT_NE(checksum, nullptr);
  EXPECT_EQ(cIO_crc32_getCRC(checksum.get()), 0xFFFFFFFFu);
  unsigned char buffer[16];
  // Each split adds up to 9 bytes. The split 4, 0, 5 puts an empty read in the middle, which must
  // return 0 and leave the register as it is.
  for (uint64_t piece : GetParam()) {
    ASSERT_EQ(cIO_read(checksum.get(), buffer, piece), static_cast<int64_t>(piece));
  }
  EXPECT_EQ(cIO_crc32_getCRC(checksum.get()), 0x340BC6D9u);
  // At the end: reads of 0 bytes leave the register alone.
  EXPECT_EQ(cIO_read(checksum.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(cIO_crc32_getCRC(checksum.get()), 0x340BC6D9u);
}

INSTANTIATE_TEST_SUITE_P(Splits, Crc32StreamPieces,
                         ::testing::Values(std::vector<uint64_t>{9}, std::vector<uint64_t>{1, 2, 6},
                                           std::vector<uint64_t>{4, 0, 5}));

TEST(Crc32Stream, WritesPassThroughAndCount) {
  StreamPtr inner(cIO_memoryAlloc_ctor());
  StreamPtr checksum(cIO_crc32_ctor(inner.get()));
  ASSERT_EQ(cIO_write(checksum.get(), kCheckInput, 4), 4);
  ASSERT_EQ(cIO_write(checksum.get(), kCheckInput + 4, 5), 5);
  // Two writes of 4 and 5 bytes end in the same register as reading those nine bytes.
  EXPECT_EQ(cIO_crc32_getCRC(checksum.get()), 0x340BC6D9u);
  EXPECT_EQ(contentOf(inner.get()), std::vector<unsigned char>(kCheckInput, kCheckInput + 9));
}

// An inner stream that offers nothing: failures must not touch the register.
const cIO_vtable_t kNothing = {nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(Crc32Stream, FailuresAndMissingOperations) {
  // Lives on the stack and must outlive the checksum stream declared after it.
  cIO_s broken{&kNothing};
  StreamPtr checksum(cIO_crc32_ctor(&broken));
  unsigned char buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(cIO_read(checksum.get(), buffer, 4), -2);
  EXPECT_EQ(cIO_write(checksum.get(), buffer, 4), -2);
  EXPECT_EQ(cIO_crc32_getCRC(checksum.get()), 0xFFFFFFFFu);
  EXPECT_EQ(cIO_tell(checksum.get()), -2);
  EXPECT_EQ(cIO_seek(checksum.get(), 0, cIO_seekDirection_start), -2);
  EXPECT_EQ(cIO_crc32_ctor(nullptr), nullptr);
  // A null or foreign stream answers with the start value, so this result alone does not prove
  // that a checksum stream was asked.
  EXPECT_EQ(cIO_crc32_getCRC(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(cIO_crc32_getCRC(&broken), 0xFFFFFFFFu);  // not a checksumming stream
}

TEST(Crc32Stream, CloseLeavesInnerOpen) {
  StreamPtr inner = memoryWith({kCheckInput, kCheckInput + 9});
  // The inner stream is closed later by its own StreamPtr; if the wrapper closed it too, it would
  // be released twice.
  EXPECT_EQ(cIO_close(cIO_crc32_ctor(inner.get())), 0);
  EXPECT_EQ(cIO_getSize(inner.get()), 9);
}

}  // namespace
