/*
 * Checks the window stream, which shows the range from start up to, but not including, end of an
 * inner stream as a stream of its own that begins at 0. Reads, writes and seeks on the window move
 * the inner stream, and the window's position is worked out from the inner one, so both share one
 * position. The tests build a window over counting bytes, where a byte's value is its inner
 * position, and compare positions on both sides.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stream_helpers.h"
#include "velquin/cIO_scoped.h"

namespace {

using test_streams::contentOf;
using test_streams::countingBytes;
using test_streams::memoryWith;
using test_streams::StreamPtr;

TEST(Window, ShowsItsRangeFromZero) {
  StreamPtr inner = memoryWith(countingBytes(100));
  StreamPtr window(cIO_scoped_ctor(inner.get(), 28, 96));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(cIO_tell(window.get()), 0);
  // Constructing the window already moves the inner stream to the start of the range.
  EXPECT_EQ(cIO_tell(inner.get()), 28);
  EXPECT_EQ(cIO_getSize(window.get()), 68);
  std::vector<unsigned char> expected = countingBytes(96);
  // Dropping 28 of the first 96 bytes leaves values 28 to 95, the 68 bytes the window covers.
  expected.erase(expected.begin(), expected.begin() + 28);
  EXPECT_EQ(contentOf(window.get()), expected);
}

TEST(Window, ReadsStopAtTheEnd) {
  StreamPtr inner = memoryWith(countingBytes(100));
  StreamPtr window(cIO_scoped_ctor(inner.get(), 28, 96));
  // Window position 60 is inner position 88, so 96 - 88 = 8 bytes are left for the 16-byte
  // request.
  ASSERT_EQ(cIO_seek(window.get(), 60, cIO_seekDirection_start), 60);
  unsigned char buffer[16] = {};
  EXPECT_EQ(cIO_read(window.get(), buffer, sizeof buffer), 8);
  EXPECT_EQ(buffer[0], 88);
  EXPECT_EQ(cIO_read(window.get(), buffer, sizeof buffer), 0);
}

TEST(Window, WritesStopAtTheEnd) {
  StreamPtr inner = memoryWith(countingBytes(10));
  StreamPtr window(cIO_scoped_ctor(inner.get(), 2, 6));
  const unsigned char ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // Window position 2 is inner position 4, which leaves room for two bytes before the end at 6.
  // The write is cut short and reports 2; the bytes from 6 on stay as they were.
  ASSERT_EQ(cIO_seek(window.get(), 2, cIO_seekDirection_start), 2);
  EXPECT_EQ(cIO_write(window.get(), ones, sizeof ones), 2);
  EXPECT_EQ(cIO_write(window.get(), ones, sizeof ones), 0);
  EXPECT_EQ(contentOf(inner.get()), (std::vector<unsigned char>{0, 1, 2, 3, 1, 1, 6, 7, 8, 9}));
}

struct WindowSeekCase {
  const char* name;
  // Zero or a negative value means the window has no end of its own and runs to the end of the
  // inner stream.
  int64_t end;
  int64_t offset;
  int origin;
  int64_t expected;  // window [28, end) over 100 bytes, at window position 10
};

class WindowSeek : public ::testing::TestWithParam<WindowSeekCase> {};

TEST_P(WindowSeek, ClampsIntoTheRange) {
  const WindowSeekCase& c = GetParam();
  StreamPtr inner = memoryWith(countingBytes(100));
  StreamPtr window(cIO_scoped_ctor(inner.get(), 28, c.end));
  ASSERT_EQ(cIO_seek(window.get(), 10, cIO_seekDirection_start), 10);
  EXPECT_EQ(cIO_seek(window.get(), c.offset, static_cast<cIO_seekDirection_t>(c.origin)),
            c.expected);
  if (c.expected >= 0) {
    EXPECT_EQ(cIO_tell(window.get()), c.expected);
  }
}

// With end 96 the window is 68 long, and targets outside it are clamped: 10 - 50 gives 0, and 10 +
// INT64_MAX gives 68 instead of overflowing. Without an end, the size is 100 - 28 = 72, and there
// is nothing to clamp to: 40 past the inner end is 140, which the memory stream refuses. An
// unknown origin fails rather than being clamped.
INSTANTIATE_TEST_SUITE_P(
    Origins, WindowSeek,
    ::testing::Values(WindowSeekCase{"PastEndClamped", 96, 100, 0, 68},
                      WindowSeekCase{"BackFromEnd", 96, -10, 2, 58},
                      WindowSeekCase{"BeforeStartClamped", 96, -50, 1, 0},
                      WindowSeekCase{"Current", 96, 5, 1, 15},
                      WindowSeekCase{"NoEndRunsToInnerEnd", -1, 0, 2, 72},
                      WindowSeekCase{"NoEndBeyondInnerEnd", 0, 40, 2, -1},  // above the capacity
                      WindowSeekCase{"OverflowClamped", 96, INT64_MAX, 1, 68},
                      WindowSeekCase{"BadOrigin", 96, 0, 3, -1}),
    [](const ::testing::TestParamInfo<WindowSeekCase>& info) { return info.param.name; });

TEST(Window, TellOutsideTheRangeFails) {
  StreamPtr inner = memoryWith(countingBytes(100));
  StreamPtr window(cIO_scoped_ctor(inner.get(), 28, 96));
  // Moves the inner stream behind the window's back, to 97 where the range ends at 96.
  cIO_seek(inner.get(), 97, cIO_seekDirection_start);
  EXPECT_EQ(cIO_tell(window.get()), -1);
  unsigned char byte = 0;
  EXPECT_EQ(cIO_read(window.get(), &byte, 1), 0);
}

// Creating such a window works, but window position 0 would be inner position -4. Seeking becomes
// possible from window position 4 on.
TEST(Window, NegativeStartCannotBeReached) {
  StreamPtr inner = memoryWith(countingBytes(10));
  StreamPtr window(cIO_scoped_ctor(inner.get(), -4, 8));
  EXPECT_EQ(cIO_seek(window.get(), 0, cIO_seekDirection_start), -1);
  EXPECT_EQ(cIO_seek(window.get(), 4, cIO_seekDirection_start), 4);  // inner position 0
}

TEST(Window, CloseLeavesInnerOpenAndNullIsRefused) {
  StreamPtr inner = memoryWith(countingBytes(10));
  EXPECT_EQ(cIO_close(cIO_scoped_ctor(inner.get(), 2, 5)), 0);
  EXPECT_EQ(cIO_getSize(inner.get()), 10);
  EXPECT_EQ(cIO_scoped_ctor(nullptr, 0, 0), nullptr);
}

}  // namespace
