// The record-bytes layer over lists and compressed blocks, and the bounds it
// keeps on hostile compressed blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "mdf_block_bytes.h"
#include "mdf_image.h"
#include "velquin/cIO_view.h"
#include "velquin/cMdfInflateLimits.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"
#include "velquin/cReason.h"

namespace {

using test_blocks::BlockBytes;
using test_blocks::deflated;
using test_blocks::FileImage;
using test_blocks::loadBlock;

// Goes down each column in turn and appends the bytes that fill no whole row, so "abcdefg" in 3
// columns becomes "adbecfg". `columns` must not be 0, since it divides the size.
std::string transposed(const std::string& bytes, size_t columns) {
  const size_t rows = bytes.size() / columns;
  std::string out;
  for (size_t c = 0; c < columns; ++c) {
    for (size_t r = 0; r < rows; ++r) out += bytes[r * columns + c];
  }
  return out + bytes.substr(rows * columns);
}

// A ##DZ block holding `data` (compressed as given) and stating `stated` bytes.
std::string dzBlock(const std::string& data, uint64_t stated, uint8_t zipType = 0,
                    uint32_t columns = 0) {
  // The compressed size is taken from `data` while the inflated size is written as given, so a
  // caller can misstate the inflated size alone.
  return BlockBytes("##DZ", {})
      .raw("DT")
      .u8(zipType)
      .u8(0)
      .u32(columns)
      .u64(stated)
      .u64(data.size())
      .raw(data)
      .finish();
}

// The seed shifts the start by 13, so blocks made with different small seeds differ from their
// first byte. The `i / 5` term keeps the bytes from simply repeating after 256; seed 1 starts 13,
// 20, 27, 34, 41, 49.
std::string pattern(size_t size, size_t seed) {
  std::string out;
  for (size_t i = 0; i < size; ++i) out += char((i * 7 + seed * 13 + i / 5) & 0xFF);
  return out;
}

// Starts at the stream's current position and stops at the end or at a failed read alike. A test
// that must tell the two apart has to read once more.
std::string readInPieces(cIO_s* bytes, size_t piece) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    const int64_t got = cIO_read(bytes, &buffer[0], piece);
    if (got <= 0) break;
    out.append(buffer, 0, static_cast<size_t>(got));
  }
  return out;
}

// Members are destroyed in reverse order, so the stream goes before the block it was opened on.
// Keep `bytes` declared last.
struct Opened {
  test_blocks::LoadedBlock loaded;
  cMdfOwnedStream bytes;
};

// When the block is refused, `bytes` stays null, which is why the tests assert it before they
// read.
Opened openAt(const FileImage& image, uint64_t offset) {
  Opened opened{loadBlock(image.bytes(), offset), nullptr};
  if (opened.loaded.block) opened.bytes.reset(cMdfRecordBytes_open(opened.loaded.block.get()));
  return opened;
}

// A list chained over two lists: a plain block, a deflated block, a block
// transposed in 7 columns (41 bytes: 5 rows and 6 bytes left as they are),
// then, in the second list, a plain block of one byte.
TEST(RecordBytes, ReadsAcrossListsAndCompressedBlocksInAnyPieces) {
  const std::string a = pattern(30, 1), b = pattern(100, 2), c = pattern(41, 3), d = "z";
  // In the record stream `a` covers 0 to 29, `b` 30 to 129, `c` 130 to 170 and `d` 171. The first
  // link of a list is the next list, here 200. The first list states a start offset for each
  // block, the second, with flag 1, one common length.
  FileImage image;
  image
      .at(64, BlockBytes("##DL", {200, 1000, 2000, 3000})
                  .u8(0)
                  .zeros(3)
                  .u32(3)
                  .u64(0)
                  .u64(30)
                  .u64(130)
                  .finish())
      .at(200, BlockBytes("##DL", {0, 4000}).u8(1).zeros(3).u32(1).u64(1).finish())
      .at(1000, BlockBytes("##DT", {}).raw(a).finish())
      .at(2000, dzBlock(deflated(b), b.size()))
      .at(3000, dzBlock(deflated(transposed(c, 7)), c.size(), 1, 7))
      .at(4000, BlockBytes("##DT", {}).raw(d).finish());
  // A piece of 29 ends one byte short of the first block, so the next one asks for bytes on both
  // sides of the border; 1000 asks for more than the whole stream. Opening anew for each size
  // keeps one round from leaning on what another has inflated.
  for (size_t piece : {1, 2, 7, 29, 64, 1000}) {
    Opened opened = openAt(image, 64);
    ASSERT_TRUE(opened.bytes) << piece;
    EXPECT_EQ(readInPieces(opened.bytes.get(), piece), a + b + c + d) << piece;
  }
  Opened opened = openAt(image, 64);
  EXPECT_EQ(cMdfRecordBytes_size(opened.loaded.block.get()), 172u);
  // A seek back into a compressed block reads it again.
  ASSERT_EQ(cIO_seek(opened.bytes.get(), 125, cIO_seekDirection_start), 125);
  // Position 125 is byte 95 of `b`, with 5 bytes left before `c`. The second piece, 128 to 130,
  // therefore asks for two bytes of `b` and one of `c`.
  EXPECT_EQ(readInPieces(opened.bytes.get(), 3), (a + b + c + d).substr(125));
}

// A list of three blocks: `a` stored, then `second` (holding secondSize
// bytes of the stream) and `third` as given.
FileImage listOf(const std::string& a, const std::string& second, uint64_t secondSize,
                 const std::string& third) {
  FileImage image;
  image
      .at(64, BlockBytes("##DL", {0, 1000, 2000, 3000})
                  .u8(0)
                  .zeros(3)
                  .u32(3)
                  .u64(0)
                  .u64(a.size())
                  .u64(a.size() + secondSize)
                  .finish())
      .at(1000, BlockBytes("##DT", {}).raw(a).finish())
      .at(2000, second)
      .at(3000, third);
  return image;
}

// `a` stored, `b` deflated, then `third` as given.
FileImage listOfThree(const std::string& a, const std::string& b, const std::string& third) {
  return listOf(a, dzBlock(deflated(b), b.size()), b.size(), third);
}

// Each block lends its own bytes (the compressed ones inflated) from any
// position to its end, the same bytes a read gives, without moving the stream.
TEST(RecordBytes, LendsEachBlocksBytesInPlace) {
  const std::string a = pattern(30, 1), b = pattern(100, 2), c = pattern(41, 3);
  const FileImage image = listOfThree(a, b, dzBlock(deflated(transposed(c, 7)), c.size(), 1, 7));
  const std::string all = a + b + c;
  const uint64_t blockEnds[] = {30, 130, 171};
  Opened opened = openAt(image, 64);
  ASSERT_TRUE(opened.bytes);
  // Leaves the stream at 5, away from the start, so that the last read of the test shows whether
  // lending bytes moved it.
  ASSERT_EQ(cIO_seek(opened.bytes.get(), 5, cIO_seekDirection_start), 5);
  // The positions lie on both sides of each border, and the closing 0 returns to the first block
  // after the others were lent.
  for (uint64_t position : {0, 29, 30, 77, 129, 130, 170, 0}) {
    uint64_t available = 0;
    const uint8_t* bytes = cMdfRecordBytes_view(opened.bytes.get(), position, &available);
    ASSERT_NE(bytes, nullptr) << position;
    // Finds the first end strictly above the position, so a border belongs to the block that
    // starts there: 29 gives end 30 and one byte, 30 gives end 130 and 100 bytes.
    const uint64_t end = *std::upper_bound(std::begin(blockEnds), std::end(blockEnds), position);
    EXPECT_EQ(available, end - position) << position;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), available),
              all.substr(position, available))
        << position;
  }
  // Starts at 1 so that the 0 expected below must have been written by a call.
  uint64_t available = 1;
  EXPECT_EQ(cIO_view(opened.bytes.get(), 0, &available), nullptr);  // a record stream is no file
  EXPECT_EQ(cMdfRecordBytes_view(opened.bytes.get(), 171, &available), nullptr);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(readInPieces(opened.bytes.get(), 64), all.substr(5));
}

// `what` labels the case in failure messages; `reason` is a part of the text that the one logged
// line must contain.
struct Hostile {
  const char* what;
  std::string block;
  const char* reason;
};

// Each fails the read that reaches it and says why; none allocates more than
// its data inflates to.
// Transposed blocks of odd shapes, two in a row so the second reuses what
// the first left behind: record lengths below, at and above a vector's
// width, row counts that are no multiple of it, and bytes behind the last
// whole row that stay as they are.
TEST(RecordBytes, TransposedBlocksOfAnyShapeReadBackAsRows) {
  struct Shape {
    uint32_t columns;
    size_t size;
  };
  const std::pair<Shape, Shape> cases[] = {
      {{1, 50}, {3, 3 * 40 + 2}},
      {{17, 17 * 37 + 5}, {17, 17 * 15 + 16}},
      {{64, 64 * 16}, {64, 64 * 33 + 63}},
      {{16, 16 * 16}, {23, 23 * 100 + 11}},
      {{17, 17 + 3}, {5, 4}},
      {{32, 32 * 200}, {23, 23 * 17}},
  };
  const std::string a = pattern(30, 1);
  for (const auto& [first, second] : cases) {
    const std::string b = pattern(first.size, 2), c = pattern(second.size, 3);
    const FileImage image = listOf(
        a, dzBlock(deflated(transposed(b, first.columns)), b.size(), 1, first.columns), b.size(),
        dzBlock(deflated(transposed(c, second.columns)), c.size(), 1, second.columns));
    Opened opened = openAt(image, 64);
    ASSERT_TRUE(opened.bytes);
    EXPECT_EQ(readInPieces(opened.bytes.get(), 1000), a + b + c)
        << first.columns << " x " << first.size << ", " << second.columns << " x " << second.size;
  }
}

// Each fails the read that reaches it and says why; none allocates more than
// its data inflates to.
TEST(RecordBytes, CompressedBlocksThatDoNotInflateAsTheyStateFailWithAReason) {
  const std::string data = pattern(500, 4);
  const std::string zeros(8 << 20, '\0');
  // The sizes 501 and 499 miss the real 500 by one on either side, so an exact comparison is
  // needed to catch both. The last case states its size truthfully and fails just because 8 MiB
  // exceeds the 4 MiB set below.
  const Hostile cases[] = {
      {"states 2^60 bytes", dzBlock(deflated(data), uint64_t{1} << 60), "above the inflate limit"},
      {"states more", dzBlock(deflated(data), 501), "inflates to 500 bytes, not its stated 501"},
      {"states less", dzBlock(deflated(data), 499), "more than its stated 499 bytes"},
      {"is not deflate data", dzBlock(std::string(40, 'x'), 500), "not valid deflate data"},
      {"is cut short", dzBlock(deflated(data).substr(0, 20), 500), "ends early"},
      {"bomb above the limit of one block", dzBlock(deflated(zeros), zeros.size()),
       "above the inflate limit of one block"},
  };
  const cMdfInflateLimits saved = cMdf_getInflateLimits();
  cMdf_setInflateLimits({0, 4 << 20});
  for (const Hostile& c : cases) {
    test_mdf::LogCapture log;
    Opened opened = openAt(FileImage().at(64, c.block), 64);
    // Opening succeeds even for these blocks, as the data is judged when a read reaches it.
    ASSERT_TRUE(opened.bytes) << c.what;
    char buffer[16];
    EXPECT_EQ(cIO_read(opened.bytes.get(), buffer, sizeof buffer), -1) << c.what;
    ASSERT_EQ(log.lines().size(), 1u) << c.what;
    EXPECT_NE(log.lines()[0].find(c.reason), std::string::npos) << c.what << ": " << log.lines()[0];
  }
  cMdf_setInflateLimits(saved);
}

// Walks sorted in time go back to records in front of a block that failed:
// those stay readable, and the failed block is not inflated again.
TEST(RecordBytes, BytesInFrontOfABlockThatFailsStayReadable) {
  const std::string a = pattern(30, 1), b = pattern(100, 2);
  // The bad block states 20 bytes, so the stream counts 150 and position 135 below falls inside
  // that block, not past the end.
  const FileImage image = listOfThree(a, b, dzBlock(std::string(40, 'x'), 20));
  test_mdf::LogCapture log;
  Opened opened = openAt(image, 64);
  ASSERT_TRUE(opened.bytes);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(cIO_seek(opened.bytes.get(), 20, cIO_seekDirection_start), 20) << pass;
    EXPECT_EQ(readInPieces(opened.bytes.get(), 64), (a + b).substr(20)) << pass;
    char byte;
    // The loop above stops at 130 without saying why; this read shows that it was a failure and
    // not the end.
    EXPECT_EQ(cIO_read(opened.bytes.get(), &byte, 1), -1) << pass;
    uint64_t available = 0;
    const uint8_t* lent = cMdfRecordBytes_view(opened.bytes.get(), 40, &available);
    ASSERT_NE(lent, nullptr) << pass;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lent), available), b.substr(10)) << pass;
    EXPECT_EQ(cMdfRecordBytes_view(opened.bytes.get(), 135, &available), nullptr) << pass;
  }
  // Both passes run into the bad block, yet one line in all is logged: the failure is remembered.
  EXPECT_EQ(log.lines().size(), 1u);
}

// A damaged block costs its own bytes: reads stop in front of it, go on
// behind it, and it is said once, kept on the block and noted for strict
// readers at every read that meets it.
TEST(RecordBytes, BytesBehindADamagedBlockStayReadable) {
  const std::string a = pattern(30, 1), c = pattern(50, 3);
  const FileImage image =
      listOf(a, dzBlock(std::string(40, 'x'), 20), 20, BlockBytes("##DT", {}).raw(c).finish());
  test_mdf::LogCapture log;
  Opened opened = openAt(image, 64);
  ASSERT_TRUE(opened.bytes);
  for (int pass = 0; pass < 2; ++pass) {
    cReason_clearDamage();
    ASSERT_EQ(cIO_seek(opened.bytes.get(), 0, cIO_seekDirection_start), 0) << pass;
    EXPECT_EQ(readInPieces(opened.bytes.get(), 64), a) << pass;
    ASSERT_NE(cReason_getDamage(), nullptr) << pass;
    EXPECT_EQ(cMdfRecordBytes_resumeAfter(opened.bytes.get(), 0, 30), UINT64_MAX) << pass;
    EXPECT_EQ(cMdfRecordBytes_resumeAfter(opened.bytes.get(), 25, 35), 50u) << pass;
    EXPECT_EQ(cMdfRecordBytes_resumeAfter(opened.bytes.get(), 40, 41), 50u) << pass;
    ASSERT_EQ(cIO_seek(opened.bytes.get(), 50, cIO_seekDirection_start), 50) << pass;
    EXPECT_EQ(readInPieces(opened.bytes.get(), 64), c) << pass;
    char byte;
    ASSERT_EQ(cIO_seek(opened.bytes.get(), 45, cIO_seekDirection_start), 45) << pass;
    EXPECT_EQ(cIO_read(opened.bytes.get(), &byte, 1), -1) << pass;
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("##DZ block at offset 0x7d0 cannot be read"), std::string::npos)
      << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("its 20 bytes of records are skipped"), std::string::npos);
  std::vector<std::string> notes;
  cMdfRecordBytes_damage(opened.loaded.block.get(), &notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], log.lines()[0].substr(log.lines()[0].find("##DZ")));
  cReason_clearDamage();
}

TEST(RecordBytes, BlocksThatCannotBeReadAreRefusedWhenLoaded) {
  const std::string data = deflated(pattern(50, 5));
  const struct {
    const char* what;
    std::string block;
  } cases[] = {
      {"compression 2", dzBlock(data, 50, 2)},
      {"transposition in 0 columns", dzBlock(data, 50, 1, 0)},
      {"more compressed bytes than the block holds", BlockBytes("##DZ", {})
                                                         .raw("DT")
                                                         .u8(0)
                                                         .u8(0)
                                                         .u32(0)
                                                         .u64(50)
                                                         .u64(data.size() + 1)
                                                         .raw(data)
                                                         .finish()},
      {"list stating more blocks than it links",
       BlockBytes("##DL", {0, 200}).u8(1).zeros(3).u32(2).u64(10).finish()},
      {"list of a list", BlockBytes("##DL", {0, 64}).u8(1).zeros(3).u32(1).u64(10).finish()},
      {"list looping back to itself",
       BlockBytes("##DL", {64}).u8(1).zeros(3).u32(0).u64(0).finish()},
      {"header list leading to a data block",
       BlockBytes("##HL", {200}).u16(0).u8(0).zeros(5).finish()},
  };
  for (const auto& c : cases) {
    // Clears what an earlier case left, so that the reason checked below comes from this load.
    cReason_clear();
    FileImage image;
    // Offset 200 holds a sound data block, so cases that link there fail for the fault they name
    // and not for a dangling link.
    image.at(64, c.block).at(200, BlockBytes("##DT", {}).raw("0123456789").finish());
    EXPECT_FALSE(loadBlock(image.bytes(), 64).block) << c.what;
    EXPECT_NE(cReason_getCode(), cReasonCode_none) << c.what;
    EXPECT_NE(std::string(cReason_getText()).find("at offset"), std::string::npos) << c.what;
  }
}

}  // namespace
