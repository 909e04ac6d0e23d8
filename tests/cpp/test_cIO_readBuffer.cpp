/*
 * Checks a read buffer laid over another cIO stream: the bytes it returns, the position it reports
 * and how often it turns to the stream below. Calls run from the test through the buffer into a
 * spy, which counts reads, seeks and closes and passes reads, tells and seeks on to a memory
 * stream. That stream holds counting bytes, so a wrong position shows up as a wrong byte value.
 * The counters add up over a whole test, so an expectation on them depends on the calls made
 * before it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream_helpers.h"
#include "velquin/cIO_buffer.h"

namespace {

using test_streams::countingBytes;
using test_streams::memoryWith;
using test_streams::StreamPtr;

// Forwards to a memory stream and records what the buffer asks of it.
struct Spy {
  // Must stay the first member: the callbacks receive a pointer to it and cast that back to the
  // whole Spy.
  cIO_s io;
  cIO_s* inner;
  int reads = 0;
  int seeks = 0;
  int closes = 0;
  uint64_t lastReadLength = 0;
  int closeResult = 0;
};

Spy* spyOf(cIO_s* s) { return reinterpret_cast<Spy*>(s); }

int64_t spyRead(cIO_s* s, void* buffer, uint64_t length) {
  spyOf(s)->reads++;
  spyOf(s)->lastReadLength = length;
  return cIO_read(spyOf(s)->inner, buffer, length);
}
int64_t spyTell(const cIO_s* s) { return cIO_tell(reinterpret_cast<const Spy*>(s)->inner); }
int64_t spySeek(cIO_s* s, int64_t offset, cIO_seekDirection_t origin) {
  spyOf(s)->seeks++;
  return cIO_seek(spyOf(s)->inner, offset, origin);
}
// Leaves the inner stream open, since the tests hold that one in a StreamPtr of its own;
// closeResult lets a test play a failing close.
int spyClose(cIO_s* s) {
  spyOf(s)->closes++;
  return spyOf(s)->closeResult;
}
const cIO_vtable_t kSpyTable = {spyRead, nullptr, spyTell, spySeek, spyClose};

struct BufferOver20Bytes : ::testing::Test {
  // Members are destroyed in reverse order, so the buffer goes before the spy and the memory
  // stream it reads through.
  StreamPtr memory = memoryWith(countingBytes(20));
  Spy spy{{&kSpyTable}, memory.get()};
  StreamPtr buffer{cIO_bufferAlloc_ctor(&spy.io, false, 8)};

  std::vector<unsigned char> read(uint64_t length) {
    std::vector<unsigned char> out(length);
    // The returned count becomes the vector's size, so a short read compares as a shorter vector:
    // read(30) over 20 bytes yields 20 elements.
    out.resize(static_cast<size_t>(cIO_read(buffer.get(), out.data(), length)));
    return out;
  }
  static std::vector<unsigned char> range(unsigned char from, unsigned char to) {
    std::vector<unsigned char> out;
    for (unsigned c = from; c < to; ++c) out.push_back(static_cast<unsigned char>(c));
    return out;
  }
};

TEST_F(BufferOver20Bytes, SeeksInsideTheWindowCostNoInnerCall) {
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(read(5), range(0, 5));
  EXPECT_EQ(spy.reads, 1);
  EXPECT_EQ(spy.lastReadLength, 8u);
  // The first fill may itself have cost a seek, so the later count is compared with this value and
  // not with zero.
  const int seeksBefore = spy.seeks;
  EXPECT_EQ(cIO_seek(buffer.get(), 7, cIO_seekDirection_start), 7);
  EXPECT_EQ(cIO_seek(buffer.get(), -7, cIO_seekDirection_current), 0);
  EXPECT_EQ(cIO_seek(buffer.get(), 7, cIO_seekDirection_start), 7);
  EXPECT_EQ(spy.seeks, seeksBefore);
  EXPECT_EQ(spy.reads, 1);
  EXPECT_EQ(read(5), range(7, 12));  // byte 7 buffered, 8..11 after a refill at 8
  EXPECT_EQ(spy.reads, 2);
  EXPECT_EQ(cIO_tell(buffer.get()), 12);
}

TEST_F(BufferOver20Bytes, LongReadsSpanRefillsAndStopAtTheEnd) {
  EXPECT_EQ(read(30), range(0, 20));
  EXPECT_EQ(read(1), std::vector<unsigned char>{});
  EXPECT_EQ(cIO_tell(buffer.get()), 20);
}

TEST_F(BufferOver20Bytes, SizeIsTheInnerSizeAndPositionIsKept) {
  read(3);
  EXPECT_EQ(cIO_getSize(buffer.get()), 20);
  EXPECT_EQ(cIO_tell(buffer.get()), 3);
  EXPECT_EQ(read(2), range(3, 5));
}

TEST_F(BufferOver20Bytes, SeekOutsideTheWindowRefillsThereOnTheNextRead) {
  EXPECT_EQ(cIO_seek(buffer.get(), 14, cIO_seekDirection_start), 14);
  EXPECT_EQ(spy.reads, 0);
  EXPECT_EQ(read(3), range(14, 17));
  EXPECT_EQ(spy.reads, 1);
  EXPECT_EQ(cIO_seek(buffer.get(), -4, cIO_seekDirection_end), 16);
  EXPECT_EQ(read(8), range(16, 20));
}

struct RefusedSeek {
  const char* name;
  int64_t offset;
  // Plain int so that a table row can also hold 3, which the buffer must refuse as an origin.
  int origin;
  int64_t expected;  // the buffer stands at 3
};

class BufferSeekRefusals : public BufferOver20Bytes,
                           public ::testing::WithParamInterface<RefusedSeek> {};

TEST_P(BufferSeekRefusals, LeaveThePositionAlone) {
  const RefusedSeek& c = GetParam();
  read(3);
  EXPECT_EQ(cIO_seek(buffer.get(), c.offset, static_cast<cIO_seekDirection_t>(c.origin)),
            c.expected);
  EXPECT_EQ(cIO_tell(buffer.get()), 3);
  EXPECT_EQ(read(2), range(3, 5));
}

// From position 3, an offset of -4 would land on -1 and INT64_MAX would leave the signed range;
// both answer -1. A target that the inner stream refuses answers with the unchanged position, 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferSeekRefusals,
    ::testing::Values(RefusedSeek{"BadOrigin", 0, 3, -1}, RefusedSeek{"Negative", -4, 1, -1},
                      RefusedSeek{"Overflow", INT64_MAX, 1, -1},
                      // The memory stream below refuses targets above its capacity (32).
                      RefusedSeek{"InnerRefuses", 1000, 0, 3}),
    [](const ::testing::TestParamInfo<RefusedSeek>& info) { return info.param.name; });

TEST_F(BufferOver20Bytes, SeekPastTheEndSucceedsAndReadsNothing) {
  // 25 lies beyond the 20 bytes of data but within the memory stream's capacity of 32, so the
  // inner stream accepts it.
  EXPECT_EQ(cIO_seek(buffer.get(), 25, cIO_seekDirection_start), 25);
  EXPECT_EQ(read(4), std::vector<unsigned char>{});
  EXPECT_EQ(cIO_tell(buffer.get()), 25);
}

TEST_F(BufferOver20Bytes, IsReadOnly) {
  const unsigned char byte = 0;
  EXPECT_EQ(cIO_write(buffer.get(), &byte, 1), -2);
}

TEST(ReadBuffer, AllocatedCapacityIsRoundedUpToEight) {
  StreamPtr memory = memoryWith(countingBytes(40));
  Spy spy{{&kSpyTable}, memory.get()};
  StreamPtr buffer(cIO_bufferAlloc_ctor(&spy.io, false, 10));
  unsigned char byte = 0;
  ASSERT_EQ(cIO_read(buffer.get(), &byte, 1), 1);
  // 10 rounds up to 16. A one-byte read reveals this because the first fill would ask for 64 bytes
  // and is held to the capacity.
  EXPECT_EQ(spy.lastReadLength, 16u);
}

// A read after a jump asks for what it wants (64 bytes at least), reading on
// doubles what each refill asks for up to the capacity, and the next jump starts over: a walk
// over scattered blocks copies what it reads, not a full window per block.
TEST(ReadBuffer, WindowFollowsTheAccessPattern) {
  StreamPtr memory = memoryWith(countingBytes(1 << 20));
  Spy spy{{&kSpyTable}, memory.get()};
  StreamPtr buffer(cIO_bufferAlloc_ctor(&spy.io, false, 64 * 1024));
  std::vector<unsigned char> out(128 * 1024);
  ASSERT_EQ(cIO_seek(buffer.get(), 300001, cIO_seekDirection_start), 300001);
  std::vector<uint64_t> asked;
  uint64_t at = 300001;
  for (uint64_t length : {24, 512, 1024, 2048, 128 * 1024}) {
    ASSERT_EQ(cIO_read(buffer.get(), out.data(), length), static_cast<int64_t>(length));
    EXPECT_EQ(out[0], static_cast<unsigned char>(at));
    EXPECT_EQ(out[length - 1], static_cast<unsigned char>(at + length - 1));
    at += length;
    asked.push_back(spy.lastReadLength);
  }
  // The first 24 bytes leave 40 of the 64 in the window, so the 512-byte read still needs 472,
  // more than twice 64. That drains the window, and the next two reads each want at least double
  // the previous request, so they set its size themselves. The last one is held to the 64 KiB
  // capacity and takes two fetches, which makes six in all.
  EXPECT_EQ(asked, (std::vector<uint64_t>{64, 472, 1024, 2048, 64 * 1024}));
  EXPECT_EQ(spy.reads, 6);
  ASSERT_EQ(cIO_seek(buffer.get(), 10, cIO_seekDirection_start), 10);
  ASSERT_EQ(cIO_read(buffer.get(), out.data(), 24), 24);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(spy.lastReadLength, 64u);
}

TEST(ReadBuffer, UsesTheCallersMemoryWithoutReleasingIt) {
  StreamPtr memory = memoryWith(countingBytes(20));
  unsigned char storage[6] = {};
  StreamPtr buffer(cIO_buffer_ctor(memory.get(), false, storage, sizeof storage));
  unsigned char out[2] = {};
  ASSERT_EQ(cIO_read(buffer.get(), out, 2), 2);
  EXPECT_EQ(std::vector<unsigned char>(storage, storage + 6), countingBytes(6));
}

struct CloseCase {
  const char* name;
  bool owns;
  int innerResult;
  int expectedResult;
  int expectedInnerCloses;
};

class ReadBufferClose : public ::testing::TestWithParam<CloseCase> {};

// A failing inner close must come through cIO_close with its own result, 7, while a borrowed
// stream is not closed at all and the answer is 0.
TEST_P(ReadBufferClose, ClosesTheInnerStreamOnlyWhenOwned) {
  const CloseCase& c = GetParam();
  StreamPtr memory = memoryWith(countingBytes(4));
  Spy spy{{&kSpyTable}, memory.get()};
  spy.closeResult = c.innerResult;
  // The record is released even when the inner close fails (the leak checker
  // of the sanitized build sees it otherwise).
  EXPECT_EQ(cIO_close(cIO_bufferAlloc_ctor(&spy.io, c.owns, 8)), c.expectedResult);
  EXPECT_EQ(spy.closes, c.expectedInnerCloses);
}

INSTANTIATE_TEST_SUITE_P(Ownership, ReadBufferClose,
                         ::testing::Values(CloseCase{"Borrowed", false, 0, 0, 0},
                                           CloseCase{"Owned", true, 0, 0, 1},
                                           CloseCase{"OwnedInnerFails", true, 7, 7, 1}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                           return info.param.name;
                         });

TEST(ReadBuffer, RefusesWhatCannotWork) {
  StreamPtr memory = memoryWith(countingBytes(4));
  EXPECT_EQ(cIO_bufferAlloc_ctor(nullptr, false, 8), nullptr);
  EXPECT_EQ(cIO_bufferAlloc_ctor(memory.get(), false, 0), nullptr);
  // Rounding UINT64_MAX up to a multiple of eight would not fit in 64 bits.
  EXPECT_EQ(cIO_bufferAlloc_ctor(memory.get(), false, UINT64_MAX), nullptr);
}

TEST(ReadBuffer, InnerWithoutReadDeliversNothing) {
  const cIO_vtable_t nothing = {nullptr, nullptr, nullptr, nullptr, nullptr};
  cIO_s inner{&nothing};
  StreamPtr buffer(cIO_bufferAlloc_ctor(&inner, false, 8));
  unsigned char out[4];
  // A direct cIO_read on the inner stream would answer -2, yet the buffer reports 0 bytes and
  // stays at position 0.
  EXPECT_EQ(cIO_read(buffer.get(), out, 4), 0);
  EXPECT_EQ(cIO_tell(buffer.get()), 0);
}

}  // namespace
