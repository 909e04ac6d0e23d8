/*
 * Checks the growing memory stream, above all how its position, length and capacity relate. Writes
 * extend the length and double the capacity when room runs out. A seek from the start or the
 * current position may pass the length up to the capacity without changing the length, while a
 * seek past the end from the end origin extends the content with zeros. Refused seeks and writes
 * must leave position and content as they were.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream_helpers.h"
#include "velquin/cIO_memoryAlloc.h"

namespace {

using test_streams::contentOf;
using test_streams::countingBytes;
using test_streams::memoryWith;
using test_streams::StreamPtr;

// Capacity is visible only through seek: targets up to the capacity are
// accepted, anything above is refused without moving.
struct CapacityCase {
  size_t written;
  // The smallest power of two that holds the written bytes, or 0 before the first write: 3 bytes
  // give 4, 5 give 8 and 9 give 16.
  int64_t capacity;
};

class MemoryCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(MemoryCapacity, DoublesAndBoundsSeeks) {
  const CapacityCase c = GetParam();
  StreamPtr stream(cIO_memoryAlloc_ctor());
  ASSERT_NE(stream, nullptr);
  // Writing single bytes makes the capacity grow step by step; one large write would not show the
  // doubling.
  for (size_t i = 0; i < c.written; ++i) {
    const unsigned char byte = 0xAA;
    ASSERT_EQ(cIO_write(stream.get(), &byte, 1), 1);
  }
  EXPECT_EQ(cIO_tell(stream.get()), static_cast<int64_t>(c.written));
  EXPECT_EQ(cIO_getSize(stream.get()), static_cast<int64_t>(c.written));
  // For 5 written bytes, 8 is accepted although it lies past the length, and 9 is refused on the
  // next line.
  EXPECT_EQ(cIO_seek(stream.get(), c.capacity, cIO_seekDirection_start), c.capacity);
  EXPECT_EQ(cIO_seek(stream.get(), c.capacity + 1, cIO_seekDirection_start), -1);
  EXPECT_EQ(cIO_tell(stream.get()), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(Growth, MemoryCapacity,
                         ::testing::Values(CapacityCase{0, 0}, CapacityCase{3, 4},
                                           CapacityCase{4, 4}, CapacityCase{5, 8},
                                           CapacityCase{9, 16}));

TEST(MemoryStream, ReadsBackWhatWasWrittenThenEnds) {
  const std::vector<unsigned char> bytes = countingBytes(10);
  StreamPtr stream = memoryWith(bytes);
  unsigned char out[16] = {};
  EXPECT_EQ(cIO_read(stream.get(), out, sizeof out), 10);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 10), bytes);
  // The first read took all 10 bytes despite the larger request, so the stream is at its end and
  // answers 0.
  EXPECT_EQ(cIO_read(stream.get(), out, sizeof out), 0);
  EXPECT_EQ(cIO_tell(stream.get()), 10);
}

TEST(MemoryStream, OverwriteKeepsLength) {
  StreamPtr stream = memoryWith(countingBytes(10));
  const unsigned char patch[2] = {0xF0, 0xF1};
  ASSERT_EQ(cIO_seek(stream.get(), 3, cIO_seekDirection_start), 3);
  // Writing inside the existing content replaces bytes 3 and 4 and neither inserts nor truncates.
  ASSERT_EQ(cIO_write(stream.get(), patch, 2), 2);
  std::vector<unsigned char> expected = countingBytes(10);
  expected[3] = 0xF0;
  expected[4] = 0xF1;
  EXPECT_EQ(contentOf(stream.get()), expected);
}

TEST(MemoryStream, SeekPastEndFromEndExtendsWithZeros) {
  StreamPtr stream = memoryWith(countingBytes(10));
  // 10 + 6 = 16. Unlike a seek from the start, this one makes the new bytes part of the content
  // without any write.
  EXPECT_EQ(cIO_seek(stream.get(), 6, cIO_seekDirection_end), 16);
  std::vector<unsigned char> expected = countingBytes(10);
  expected.resize(16, 0);
  EXPECT_EQ(contentOf(stream.get()), expected);
}

TEST(MemoryStream, GapLeftBySeekReadsAsZeros) {
  StreamPtr stream = memoryWith(countingBytes(5));  // capacity 8
  ASSERT_EQ(cIO_seek(stream.get(), 7, cIO_seekDirection_start), 7);
  const unsigned char last = 0x77;
  // Bytes 5 and 6 were skipped. This write raises the length from 5 to 8, so the gap becomes
  // readable and must hold zeros, not leftover memory.
  ASSERT_EQ(cIO_write(stream.get(), &last, 1), 1);
  EXPECT_EQ(contentOf(stream.get()), (std::vector<unsigned char>{0, 1, 2, 3, 4, 0, 0, 0x77}));
}

struct SeekCase {
  const char* name;
  int64_t offset;
  // 0, 1 and 2 mean start, current and end; an int lets the BadOrigin case pass 3.
  int origin;
  int64_t expected;  // the stream starts at position 4 of 10 bytes, capacity 16
};

class MemorySeek : public ::testing::TestWithParam<SeekCase> {};

TEST_P(MemorySeek, TargetsAndRefusals) {
  const SeekCase c = GetParam();
  StreamPtr stream = memoryWith(countingBytes(10));
  ASSERT_EQ(cIO_seek(stream.get(), 4, cIO_seekDirection_start), 4);
  EXPECT_EQ(cIO_seek(stream.get(), c.offset, static_cast<cIO_seekDirection_t>(c.origin)),
            c.expected);
  // After a refusal the position is still 4, as with 4 - 5 = -1 or with 4 + INT64_MAX, which does
  // not fit in an int64_t.
  EXPECT_EQ(cIO_tell(stream.get()), c.expected < 0 ? 4 : c.expected);
  // Holds for GapUpToCapacity too: the position goes to 16 while the length stays 10.
  EXPECT_EQ(cIO_getSize(stream.get()), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, MemorySeek,
    ::testing::Values(SeekCase{"StartInside", 2, 0, 2}, SeekCase{"CurrentForward", 3, 1, 7},
                      SeekCase{"CurrentBack", -4, 1, 0}, SeekCase{"EndBack", -1, 2, 9},
                      SeekCase{"GapUpToCapacity", 16, 0, 16}, SeekCase{"AboveCapacity", 17, 0, -1},
                      SeekCase{"Negative", -5, 1, -1}, SeekCase{"Overflow", INT64_MAX, 1, -1},
                      SeekCase{"BadOrigin", 0, 3, -1}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return info.param.name; });

TEST(MemoryStream, ImpossibleWriteLengthFailsAndKeepsContent) {
  StreamPtr stream = memoryWith(countingBytes(10));
  ASSERT_EQ(cIO_seek(stream.get(), 0, cIO_seekDirection_end), 10);
  // A single byte backs the huge lengths below, so the refusal has to come before any of the
  // source is copied.
  const unsigned char byte = 0;
  // In unsigned arithmetic 10 + UINT64_MAX wraps to 9, which would seem to fit the existing
  // buffer.
  EXPECT_EQ(cIO_write(stream.get(), &byte, UINT64_MAX), -1);
  // The smallest length that is too large at position 10: 10 + (INT64_MAX - 9) is INT64_MAX + 1.
  EXPECT_EQ(cIO_write(stream.get(), &byte, static_cast<uint64_t>(INT64_MAX) - 9), -1);
  EXPECT_EQ(cIO_tell(stream.get()), 10);
  EXPECT_EQ(contentOf(stream.get()), countingBytes(10));
}

TEST(MemoryStream, EmptyStreamReadsNothing) {
  StreamPtr stream(cIO_memoryAlloc_ctor());
  unsigned char byte = 0;
  // Nothing has been written, so the capacity is still 0; reading is an ordinary end of stream and
  // not an error.
  EXPECT_EQ(cIO_read(stream.get(), &byte, 1), 0);
  EXPECT_EQ(cIO_getSize(stream.get()), 0);
}

}  // namespace
