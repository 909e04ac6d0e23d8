// Data and signal-data blocks serve their payload as a stream onto the
// stream they came from: positions count from the first payload byte and
// never leave the payload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mdf_block_bytes.h"
#include "mdf_image.h"
#include "stream_helpers.h"
#include "velquin/cMdfBlock_DT.h"
#include "velquin/cMdfBlock_SD.h"

namespace {

using test_blocks::BlockBytes;
using test_blocks::FileImage;
using test_blocks::loadBlock;

// 100 payload bytes 0..99 at offset 64, then bytes that belong to nobody.
std::vector<unsigned char> imageWith(const char* id) {
  // Each payload byte equals its own index, so a value read back tells which position it came
  // from.
  std::string payload;
  for (int i = 0; i < 100; ++i) payload += static_cast<char>(i);
  // The block takes 24 header bytes plus 100 of payload, so it covers offsets 64 to 187 and the
  // 0x7f filler starts directly behind it at 188. A read that ran past the payload would deliver
  // 0x7f.
  return FileImage()
      .at(64, BlockBytes(id, {}).raw(payload).finish())
      .at(188, std::string(16, '\x7f'))
      .bytes();
}

// Relies on the cast to the data kind giving null for a block of another kind, and only then takes
// it as signal data, so one test body can serve both. The returned stream belongs to the block and
// must not be used after the block is gone.
cIO_s* payloadOf(const cMdfBlockRef& block) {
  if (auto* dt = cMdfBlock_t_to_cMdfBlock_DT_t_mut(block.get())) {
    return cMdfBlock_DT_getIOInterface(dt);
  }
  return cMdfBlock_SD_getIOInterface(cMdfBlock_t_to_cMdfBlock_SD_t_mut(block.get()));
}

class PayloadStream : public ::testing::TestWithParam<const char*> {};

TEST_P(PayloadStream, ReadsAndSeeksStayInsideThePayload) {
  auto loaded = loadBlock(imageWith(GetParam()), 64);
  ASSERT_TRUE(loaded.block);
  EXPECT_EQ(loaded.block->header.length, 124u);
  cIO_s* payload = payloadOf(loaded.block);
  ASSERT_NE(payload, nullptr);

  unsigned char buffer[150] = {};
  // The buffer is 50 bytes larger than the payload, so the count shows that the read was cut at
  // the payload's end. The next read starts there and gets 0, not an error.
  EXPECT_EQ(cIO_read(payload, buffer, sizeof buffer), 100);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[99], 99);
  EXPECT_EQ(buffer[100], 0);  // the bytes behind the block were not delivered
  EXPECT_EQ(cIO_read(payload, buffer, sizeof buffer), 0);
  EXPECT_EQ(cIO_tell(payload), 100);

  // Each row starts at `from` and then applies `offset`. Targets outside the payload land at its
  // end, even one before the start: 5 - 10 = -5 gives 100, not 0. The origin 3 stands for an
  // unknown direction, which lands at 0.
  const struct {
    int64_t from;
    int64_t offset;
    cIO_seekDirection_t origin;
    int64_t lands;
  } seeks[] = {
      {0, 1000, cIO_seekDirection_start, 100},  {0, -10, cIO_seekDirection_end, 100},
      {30, 10, cIO_seekDirection_current, 40},  {30, -10, cIO_seekDirection_current, 20},
      {5, -10, cIO_seekDirection_current, 100}, {50, 7, static_cast<cIO_seekDirection_t>(3), 0},
  };
  for (const auto& s : seeks) {
    ASSERT_EQ(cIO_seek(payload, s.from, cIO_seekDirection_start), s.from);
    EXPECT_EQ(cIO_seek(payload, s.offset, s.origin), s.lands) << s.from << " " << s.offset;
    EXPECT_EQ(cIO_tell(payload), s.lands);
  }

  // Every read seeks the source itself, so moving the source in between does
  // not disturb the payload position.
  cIO_seek(payload, 42, cIO_seekDirection_start);
  cIO_seek(loaded.stream.get(), 0, cIO_seekDirection_start);
  unsigned char byte = 0;
  // Payload position 42 is file offset 64 + 24 + 42 = 130, where the byte has the value 42.
  EXPECT_EQ(cIO_read(payload, &byte, 1), 1);
  EXPECT_EQ(byte, 42);

  EXPECT_EQ(cIO_write(payload, "x", 1), -2);
  EXPECT_EQ(cIO_close(payload), 0);  // the block ends its stream, not the caller
}

TEST_P(PayloadStream, SavedPayloadIsCompleteAfterPartialReads) {
  auto loaded = loadBlock(imageWith(GetParam()), 64);
  ASSERT_TRUE(loaded.block);
  unsigned char skip[30];
  // Leaves the payload position at 30. The save below must still write from payload byte 0,
  // whatever was read before.
  cIO_read(payloadOf(loaded.block), skip, sizeof skip);

  test_streams::StreamPtr out = test_streams::memoryWith({});
  cMdfBlockSaveContext context;
  context.stream = out.get();
  ASSERT_EQ(cMdfBlock_save(loaded.block.get(), &context, nullptr), 1);
  EXPECT_EQ(context.nextOffset, 128u);  // 124 rounded up to a multiple of 8
  std::vector<unsigned char> written = test_streams::contentOf(out.get());
  // Only the offset for the next block is rounded up; the four padding bytes up to 128 are not
  // written.
  ASSERT_EQ(written.size(), 124u);
  EXPECT_EQ(std::string(written.begin(), written.begin() + 4), GetParam());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(written[24 + i], i);
}

// A block claiming more than the file holds (a file cut short) saves what it
// has: zeros in place of the missing bytes would read back as records.
TEST_P(PayloadStream, SavesOnlyThePayloadTheFileHolds) {
  std::string payload(100, '\x5a');
  // The header claims 24 + 4000 bytes while the image ends after 100 bytes of payload.
  const std::vector<unsigned char> image =
      FileImage().at(64, BlockBytes(GetParam(), {}).raw(payload).finish(24 + 4000)).bytes();
  auto loaded = loadBlock(image, 64);
  ASSERT_TRUE(loaded.block);

  test_streams::StreamPtr out = test_streams::memoryWith({});
  cMdfBlockSaveContext context;
  context.stream = out.get();
  ASSERT_EQ(cMdfBlock_save(loaded.block.get(), &context, nullptr), 1);
  EXPECT_EQ(context.nextOffset, 128u);
  const std::vector<unsigned char> written = test_streams::contentOf(out.get());
  ASSERT_EQ(written.size(), 124u);
  // The length sits 8 bytes into the header. The save must write the real 24 + 100 there, not copy
  // the 4024 it was loaded with.
  uint64_t savedLength = 0;
  std::memcpy(&savedLength, written.data() + 8, 8);
  EXPECT_EQ(savedLength, 124u);
  EXPECT_EQ(std::string(written.begin() + 24, written.end()), payload);
}

INSTANTIATE_TEST_SUITE_P(DataAndSignalData, PayloadStream, ::testing::Values("##DT", "##SD"));

// Counts closes and answers like a memory stream otherwise.
struct ClosingSource {
  // Must stay the first member: the callbacks get a pointer to it and cast that back to the whole
  // struct.
  cIO_s io;
  cIO_s* inner;
  int* closes;
};

int64_t closingRead(cIO_s* s, void* b, uint64_t n) {
  return cIO_read(reinterpret_cast<ClosingSource*>(s)->inner, b, n);
}
int64_t closingTell(const cIO_s* s) {
  return cIO_tell(reinterpret_cast<const ClosingSource*>(s)->inner);
}
int64_t closingSeek(cIO_s* s, int64_t o, cIO_seekDirection_t d) {
  return cIO_seek(reinterpret_cast<ClosingSource*>(s)->inner, o, d);
}
// Only counts and leaves `inner` open, because the test's own stream pointer owns that one.
int closingClose(cIO_s* s) {
  ++*reinterpret_cast<ClosingSource*>(s)->closes;
  return 0;
}
// The entries follow the slot order of the table. The second slot stays null, as the source is
// only read from.
const cIO_vtable_t kClosingTable = {closingRead, nullptr, closingTell, closingSeek, closingClose};

TEST(CMdfBlockPayload, BlockMadeFromAStreamOwnsItAndSavesItWhole) {
  test_streams::StreamPtr content = test_streams::memoryWith(std::vector<unsigned char>(37, 0x5a));
  int closes = 0;
  // Declared outside the inner scope because the block closes the source when it is released, so
  // both the source and the counter must outlive it.
  ClosingSource source{{&kClosingTable}, content.get(), &closes};
  {
    cMdfBlockRef dt =
        cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_DT_ctor_fromIO(&source.io)));
    ASSERT_TRUE(dt);
    EXPECT_EQ(dt->header.length, 61u);
    // The payload begins at the source's first byte, with no header in front, so the offset is 0
    // although the length counts 24 + 37 = 61.
    EXPECT_EQ(cMdfBlock_DT_getDataOffset(cMdfBlock_t_to_cMdfBlock_DT_t(dt.get())), 0u);

    test_streams::StreamPtr out = test_streams::memoryWith(std::vector<unsigned char>(1100, 0));
    cMdfBlockSaveContext context;
    context.stream = out.get();
    // Saving at 1000 puts the payload at 1024 to 1060, and 1000 + 61 = 1061 rounds up to 1064. The
    // output is filled with zeros up to 1100, so a byte written past the payload would show at
    // 1061.
    context.nextOffset = 1000;
    ASSERT_EQ(cMdfBlock_save(dt.get(), &context, nullptr), 1);
    EXPECT_EQ(context.nextOffset, 1064u);
    std::vector<unsigned char> written = test_streams::contentOf(out.get());
    EXPECT_EQ(std::string(written.begin() + 1000, written.begin() + 1004), "##DT");
    EXPECT_EQ(written[1008], 61);
    EXPECT_EQ(written[1024 + 36], 0x5a);
    EXPECT_EQ(written[1024 + 37], 0);
    EXPECT_EQ(closes, 0);
  }
  // Saving left the source open; only the release of the last reference closes it, and just once.
  EXPECT_EQ(closes, 1);
}

TEST(CMdfBlockPayload, LoadedBlockLeavesTheFileStreamOpen) {
  auto loaded = loadBlock(imageWith("##SD"), 64);
  ASSERT_TRUE(loaded.block);
  loaded.block.reset();
  unsigned char byte = 0;
  // Offset 88 is the first payload byte, 64 + 24. The seek and read work only if releasing the
  // block did not close the file's stream.
  ASSERT_EQ(cIO_seek(loaded.stream.get(), 88, cIO_seekDirection_start), 88);
  EXPECT_EQ(cIO_read(loaded.stream.get(), &byte, 1), 1);
}

TEST(CMdfBlockPayload, ShortSourceAdvancesDataByRequestAndSignalDataByDelivery) {
  // The header promises 100 payload bytes; the file ends after 40.
  const struct {
    const char* id;
    int64_t position;
  } cases[] = {{"##DT", 100}, {"##SD", 40}};
  // Both kinds deliver the 40 bytes present, but the data block then stands at 100, as requested,
  // and the signal-data block at 40, as delivered. Code that reads on after a short read depends
  // on this difference.
  for (const auto& c : cases) {
    std::string block = BlockBytes(c.id, {}).raw(std::string(40, 'p')).finish(124);
    auto loaded = loadBlock(FileImage().at(64, block).bytes(), 64);
    ASSERT_TRUE(loaded.block) << c.id;
    cIO_s* payload = payloadOf(loaded.block);
    unsigned char buffer[100];
    EXPECT_EQ(cIO_read(payload, buffer, sizeof buffer), 40) << c.id;
    EXPECT_EQ(cIO_tell(payload), c.position) << c.id;
  }
}

// Null blocks and an empty handle give null or 0 instead of crashing, so callers can chain a cast
// and a getter without a check in between.
TEST(CMdfBlockPayload, NullBlocksAnswerNeutrally) {
  EXPECT_EQ(cMdfBlock_DT_getIOInterface(nullptr), nullptr);
  EXPECT_EQ(cMdfBlock_SD_getIOInterface(nullptr), nullptr);
  EXPECT_EQ(cMdfBlock_DT_getDataOffset(nullptr), 0u);
  EXPECT_EQ(cMdfBlock_t_to_cMdfBlock_DT_t(nullptr), nullptr);
  EXPECT_EQ(carc_cMdfBlock_to_cMdfBlock_SD_t(carc_cMdfBlock{}), nullptr);
}

}  // namespace
