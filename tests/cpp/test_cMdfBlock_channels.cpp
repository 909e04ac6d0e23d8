// Data group, channel group, channel and conversion blocks: what each loads,
// what each refuses, and that a save writes back what was loaded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mdf_block_bytes.h"
#include "mdf_image.h"
#include "stream_helpers.h"
#include "velquin/cMdfBlock_CA.h"
#include "velquin/cMdfBlock_CC.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_DT.h"
#include "velquin/cMdfBlock_SR.h"

namespace {

using test_blocks::BlockBytes;
using test_blocks::FileImage;
using test_blocks::loadBlock;
using test_mdf::LogCapture;

// With four links this is 24 + 32 + 8 = 64 bytes; the link order is next group, channel groups,
// data, comment.
std::string dgBlock(std::initializer_list<uint64_t> links, uint8_t recordIdSize) {
  return BlockBytes("##DG", links).u8(recordIdSize).zeros(7).finish();
}

struct CgFields {
  uint64_t recordId = 0;
  uint64_t cycleCount = 0;
  uint16_t flags = 0;
  uint32_t dataBytes = 0;
  uint32_t invalidationBytes = 0;
};

// The fields take 32 bytes, which with six links makes 24 + 48 + 32 = 104. The first link is the
// next group, the second the first channel, the fifth the first sample reduction.
std::string cgBlock(std::initializer_list<uint64_t> links, const CgFields& f) {
  return BlockBytes("##CG", links)
      .u64(f.recordId)
      .u64(f.cycleCount)
      .u16(f.flags)
      .u16('.')
      .zeros(4)
      .u32(f.dataBytes)
      .u32(f.invalidationBytes)
      .finish();
}

struct CnFields {
  uint8_t channelType = 0;
  uint8_t dataType = 0;
  uint8_t bitOffset = 0;
  uint32_t byteOffset = 0;
  uint32_t bitCount = 8;
};

// Eight links and 72 bytes of fields make 160 bytes. A non-zero statedLength puts a different
// length in the header than the one built. The fixed numbers differ from each other so that tests
// can tell the fields apart: 7 is the invalidation bit position, 3 the precision, and the last six
// are the minimum and maximum of three ranges.
std::string cnBlock(std::initializer_list<uint64_t> links, const CnFields& f,
                    uint64_t statedLength = 0) {
  return BlockBytes("##CN", links)
      .u8(f.channelType)
      .u8(0)
      .u8(f.dataType)
      .u8(f.bitOffset)
      .u32(f.byteOffset)
      .u32(f.bitCount)
      .u32(0x10)
      .u32(7)
      .u8(3)
      .u8(0)
      .u16(0)
      .f64(-1)
      .f64(1)
      .f64(-2)
      .f64(2)
      .f64(-3)
      .f64(3)
      .finish(statedLength);
}

// With four links the value count lies at byte 24 + 32 + 6 = 62, and the values begin at 80,
// behind the precision of 2 and the physical range from 0 to 100. The count is taken from the
// vector, so a test that needs a wrong one has to patch the bytes.
std::string ccBlock(std::initializer_list<uint64_t> links, uint8_t type,
                    const std::vector<double>& values) {
  BlockBytes cc("##CC", links);
  cc.u8(type).u8(2).u16(0).u16(0).u16(static_cast<uint16_t>(values.size())).f64(0).f64(100);
  for (double v : values) cc.f64(v);
  return cc.finish();
}

// Loading one block follows its next link too, and the whole chain ends up in the list passed in.
// The differing record id sizes show that the order is that of the file.
TEST(CMdfBlockChannels, DataGroupChainLandsInTheCallersListInFileOrder) {
  FileImage image;
  image.at(100, dgBlock({200, 0, 0, 0}, 2)).at(200, dgBlock({0, 0, 0, 0}, 8));
  test_streams::StreamPtr stream = test_streams::memoryWith(image.bytes());
  cMdfBlockCache cache;
  cdeq_cMdfBlockP list;
  ASSERT_TRUE(cMdfBlock_loadAt(stream.get(), 100, &cache, &list));
  ASSERT_EQ(list.size(), 2u);
  const uint8_t expectedSizes[] = {2, 8};
  for (size_t i = 0; i < 2; ++i) {
    const cMdfBlock_DG_t* dg = carc_cMdfBlock_to_cMdfBlock_DG_t(list[i].handle());
    ASSERT_NE(dg, nullptr);
    EXPECT_EQ(dg->offset, i == 0 ? 100u : 200u);
    EXPECT_EQ(dg->recordIdSize, expectedSizes[i]);
    EXPECT_TRUE(dg->channelGroups.empty());
    EXPECT_FALSE(dg->data);
    EXPECT_FALSE(dg->comment);
  }
}

// The number of links is fixed for a data group (4) and a channel group (6). A channel has 8 plus
// one for each attachment it counts; the zeroed fields count none, so the ninth link is
// unexplained. Each block is long enough for its links and fields, which leaves the link count as
// the reason to refuse it.
TEST(CMdfBlockChannels, WrongLinkCountsAreRefused) {
  const struct {
    const char* what;
    std::string block;
  } cases[] = {
      {"data group with 5 links", BlockBytes("##DG", {0, 0, 0, 0, 0}).zeros(8).finish()},
      {"channel group with 5 links", BlockBytes("##CG", {0, 0, 0, 0, 0}).zeros(32).finish()},
      {"channel with a link its attachment count does not explain",
       BlockBytes("##CN", {0, 0, 0, 0, 0, 0, 0, 0, 0}).zeros(72).finish()},
      {"conversion with 3 links", ccBlock({0, 0, 0}, 11, {})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(loadBlock(FileImage().at(64, c.block).bytes(), 64).block) << c.what;
  }
}

TEST(CMdfBlockChannels, ChannelGroupReadsItsFieldsAndVlsdFlag) {
  const struct {
    uint16_t flags;
    bool vlsd;
  } cases[] = {{0x0001, true}, {0x0006, false}, {0x0025, true}};
  // Only the lowest flag bit decides: 0x0025 has it set among others, 0x0006 does not.
  for (const auto& c : cases) {
    CgFields fields;
    fields.recordId = 0x0102030405060708ull;  // all 64 bits, whatever the record id size
    fields.cycleCount = 12;
    fields.flags = c.flags;
    fields.dataBytes = 23;
    fields.invalidationBytes = 1;
    auto loaded = loadBlock(FileImage().at(64, cgBlock({0, 0, 0, 0, 0, 0}, fields)).bytes(), 64);
    const cMdfBlock_CG_t* cg = carc_cMdfBlock_to_cMdfBlock_CG_t(loaded.block.handle());
    ASSERT_NE(cg, nullptr);
    EXPECT_EQ(cg->recordId, fields.recordId);
    EXPECT_EQ(cg->cycleCount, 12u);
    EXPECT_EQ(cg->pathSeparator, '.');
    EXPECT_EQ(cg->dataBytes, 23u);
    EXPECT_EQ(cg->invalidationBytes, 1u);
    EXPECT_EQ(cMdfBlock_CG_isVLSD(cg), c.vlsd) << c.flags;
    EXPECT_EQ(cg->header.length, 104u);
  }
  EXPECT_FALSE(cMdfBlock_CG_isVLSD(nullptr));
}

TEST(CMdfBlockChannels, SampleReductionChainLoadsWithItsReducedData) {
  FileImage image;
  // The group's fifth link leads to the first reduction at 400, whose own links are the next
  // reduction and its reduced data.
  image.at(64, cgBlock({0, 0, 0, 0, 400, 0}, {}))
      .at(400, BlockBytes("##SR", {500, 600}).u64(3).f64(0.5).u8(1).zeros(7).finish())
      .at(500, BlockBytes("##SR", {0, 0}).u64(1).f64(2.0).zeros(8).finish())
      .at(600, BlockBytes("##RD", {}).raw("reduced!").finish());
  auto loaded = loadBlock(image.bytes(), 64);
  const cMdfBlock_CG_t* cg = carc_cMdfBlock_to_cMdfBlock_CG_t(loaded.block.handle());
  ASSERT_NE(cg, nullptr);
  ASSERT_EQ(cg->sampleReductions.size(), 2u);
  const auto* first = carc_cMdfBlock_to_cMdfBlock_SR_t(cg->sampleReductions[0].handle());
  EXPECT_EQ(first->cycleCount, 3u);
  EXPECT_EQ(first->interval, 0.5);
  EXPECT_EQ(first->syncType, 1);
  // 24 bytes of header and the 8 bytes of payload.
  EXPECT_EQ(first->data->header.length, 32u);
  // A reduction whose data link is zero still loads, with no data attached.
  EXPECT_FALSE(carc_cMdfBlock_to_cMdfBlock_SR_t(cg->sampleReductions[1].handle())->data);
}

TEST(CMdfBlockChannels, ChannelArrayIsKeptInsteadOfComponents) {
  FileImage image;
  // The channel's second link may lead to component channels or to an array; here it leads to an
  // array. Of the array's links, 64 points back to the channel being loaded, which must not count
  // as a cycle, and 900 points to nothing that was loaded.
  image.at(64, cnBlock({0, 400, 0, 0, 0, 0, 0, 0}, {}))
      .at(400, BlockBytes("##CA", {0, 64, 900}).u8(0).u8(0).u16(1).zeros(12).u64(1).finish());
  auto loaded = loadBlock(image.bytes(), 64);
  const cMdfBlock_CN_t* cn = carc_cMdfBlock_to_cMdfBlock_CN_t(loaded.block.handle());
  ASSERT_NE(cn, nullptr);
  ASSERT_TRUE(cn->array);
  EXPECT_TRUE(cn->composition.empty());
  const auto* ca = carc_cMdfBlock_to_cMdfBlock_CA_t(cn->array.handle());
  ASSERT_NE(ca, nullptr);
  // The fields are kept as raw bytes: 1 + 1 + 2 + 12 + 8 = 24.
  EXPECT_EQ(ca->fields.size(), 24u);
  // A reference to a loaded channel is kept; one to where nothing was loaded
  // is dropped.
  ASSERT_EQ(ca->others.size(), 2u);
  EXPECT_EQ(ca->others[0].offset, 64u);
  EXPECT_EQ(ca->others[1].offset, cMdfBlock_noLink);
}

// Every data type is combined with every channel type, since neither derivation may depend on the
// other. Data types other than 0, 4 and 10 in the table come out as unsupported, yet the channel
// still loads and keeps the raw number, which a save needs to write it back unchanged.
TEST(CMdfBlockChannels, ChannelDerivesItsTypes) {
  const struct {
    uint8_t fileDataType;
    cMdfDataType_t dataType;
  } dataTypes[] = {
      {0, cMdfDataType_uintLE},      {4, cMdfDataType_floatLE},     {10, cMdfDataType_byteArray},
      {1, cMdfDataType_unsupported}, {2, cMdfDataType_unsupported}, {3, cMdfDataType_unsupported},
      {5, cMdfDataType_unsupported}, {6, cMdfDataType_unsupported}, {7, cMdfDataType_unsupported}};
  const struct {
    uint8_t fileChannelType;
    cMdfChannelType_t channelType;
  } channelTypes[] = {{0, cMdfChannelType_fixedLength}, {1, cMdfChannelType_VLSD},
                      {2, cMdfChannelType_master},      {3, cMdfChannelType_other},
                      {4, cMdfChannelType_other},       {6, cMdfChannelType_virtualData}};
  for (const auto& d : dataTypes) {
    for (const auto& c : channelTypes) {
      CnFields fields;
      fields.dataType = d.fileDataType;
      fields.channelType = c.fileChannelType;
      fields.bitOffset = 3;
      fields.byteOffset = 2;
      fields.bitCount = 29;
      auto loaded =
          loadBlock(FileImage().at(64, cnBlock({0, 0, 0, 0, 0, 0, 0, 0}, fields)).bytes(), 64);
      const cMdfBlock_CN_t* cn = carc_cMdfBlock_to_cMdfBlock_CN_t(loaded.block.handle());
      ASSERT_NE(cn, nullptr);
      EXPECT_EQ(cMdfBlock_CN_getDataType(cn), d.dataType) << int(d.fileDataType);
      EXPECT_EQ(cMdfBlock_CN_getChannelType(cn), c.channelType) << int(c.fileChannelType);
      EXPECT_EQ(cn->dataTypeRaw, d.fileDataType);
      EXPECT_EQ(cMdfBlock_CN_getBitOffset(cn), 3);
      EXPECT_EQ(cMdfBlock_CN_getByteOffset(cn), 2u);
      EXPECT_EQ(cMdfBlock_CN_getBitLength(cn), 29u);
      EXPECT_EQ(cn->extendedLimitMax, 3.0);
    }
  }
  // Without a channel the getters return a neutral answer instead of reading through the pointer.
  EXPECT_EQ(cMdfBlock_CN_getChannelType(nullptr), cMdfChannelType_other);
  EXPECT_EQ(cMdfBlock_CN_getDataType(nullptr), cMdfDataType_unsupported);
  EXPECT_EQ(cMdfBlock_CN_getBitLength(nullptr), 0u);
}

// Readers take every member of these lists for the list's kind, and a save
// would write a shared text as a list member; a link to a chain of another
// kind refuses the file.
TEST(CMdfBlockChannels, ListsOfAnotherKindAreRefused) {
  // A valid text block, so each refusal below is due to its place in the tree and not to its
  // content.
  const std::string text = BlockBytes("##TX", {}).raw(std::string("name\0\0\0\0", 8)).finish();
  const struct {
    const char* what;
    std::string block;
  } cases[] = {
      {"data group whose channel groups are a text", dgBlock({0, 400, 0, 0}, 0)},
      {"channel group whose channels are a text", cgBlock({0, 400, 0, 0, 0, 0}, {})},
      {"channel whose composition is a text", cnBlock({0, 400, 0, 0, 0, 0, 0, 0}, {})},
  };
  // In each block the second link, the one that begins a list of children, leads to the text at
  // 400.
  for (const auto& c : cases) {
    EXPECT_FALSE(loadBlock(FileImage().at(64, c.block).at(400, text).bytes(), 64).block) << c.what;
  }
}

TEST(CMdfBlockChannels, UnknownBlocksBelowAChannelAreRefused) {
  const struct {
    const char* what;
    const char* id;
    int link;  // the channel link that points to it
  } cases[] = {{"data list as composition", "##DL", 1},
               {"compressed block as composition", "##DZ", 1}};
  for (const auto& c : cases) {
    // All links are zero apart from the one under test.
    uint64_t links[8] = {};
    links[c.link] = 400;
    FileImage image;
    // The links are spelled out because an initializer list can't be made from an array.
    image
        .at(64, cnBlock({links[0], links[1], links[2], links[3], links[4], links[5], links[6],
                         links[7]},
                        {}))
        .at(400, BlockBytes(c.id, {0}).zeros(16).finish());
    LogCapture log;
    EXPECT_FALSE(loadBlock(image.bytes(), 64).block) << c.what;
  }
}

TEST(CMdfBlockChannels, ConversionBlockParametersAndRules) {
  const double nan = std::nan("");
  // For the linear type the first value is the offset and the second the factor: 0 + 1e-9 *
  // 1500000000 = 1.5. A missing factor counts as 1, so 5 + 3 = 8, and a missing offset as 0. The
  // table type holds pairs of key and result: 10 finds 16, the first of two equal keys wins, and a
  // last key without a result is ignored. A raw value without a match is returned unchanged; NaN
  // equals no key, so it comes back as NaN.
  const struct {
    const char* what;
    uint8_t type;
    std::vector<double> values;
    double raw;
    double expected;
  } cases[] = {
      {"linear", 1, {0.0, 1e-9}, 1500000000.0, 1.5},
      {"linear offset", 1, {256.0, 1.0}, 3.0, 259.0},
      {"linear without factor", 1, {5.0}, 3.0, 8.0},
      {"linear without values", 1, {}, 3.0, 3.0},
      {"table hit", 5, {9, 12, 10, 16, 15, 64}, 10, 16},
      {"table last pair", 5, {9, 12, 10, 16, 15, 64}, 15, 64},
      {"table repeated key keeps the first", 5, {9, 12, 9, 99}, 9, 12},
      {"table miss keeps raw", 5, {9, 12}, 4, 4},
      {"table odd value ignored", 5, {9, 12, 4}, 4, 4},
      {"algebraic is identity", 3, {1, 2, 3}, 7, 7},
      {"one-to-one is identity", 0, {}, 7, 7},
      {"table NaN misses", 5, {9, 12}, nan, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> values = c.values;
    auto loaded = loadBlock(FileImage().at(64, ccBlock({0, 0, 0, 0}, c.type, values)).bytes(), 64);
    const cMdfBlock_CC_t* cc = carc_cMdfBlock_to_cMdfBlock_CC_t(loaded.block.handle());
    ASSERT_NE(cc, nullptr);
    ASSERT_EQ(cc->valueCount, values.size());
    EXPECT_EQ(cc->precision, 2);
    EXPECT_EQ(cc->physicalRangeMax, 100.0);
    double parameter = -42;
    // The index one past the last value is refused, and the caller's variable keeps its -42.
    EXPECT_FALSE(cMdfBlock_CC_getParameter(cc, values.size(), &parameter));
    EXPECT_EQ(parameter, -42);
    if (!values.empty()) {
      ASSERT_TRUE(cMdfBlock_CC_getParameter(cc, values.size() - 1, &parameter));
      EXPECT_EQ(parameter, values.back());
    }
    cMdfConversionRule rule = cMdfBlock_CC_toConversionRule(cc);
    const double converted = cMdfConversionRule_convert(&rule, c.raw);
    // NaN differs from itself, so it needs its own check.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(converted));
    } else {
      EXPECT_DOUBLE_EQ(converted, c.expected);
    }
    // Each rule is dropped within its round; the next round builds a new one.
    cMdfConversionRule_drop(&rule);
  }
  // A channel without a conversion gives a null block here, which must act as the identity.
  cMdfConversionRule none = cMdfBlock_CC_toConversionRule(nullptr);
  EXPECT_EQ(cMdfConversionRule_convert(&none, 2.5), 2.5);
  double untouched = 1;
  EXPECT_FALSE(cMdfBlock_CC_getParameter(nullptr, 0, &untouched));
}

TEST(CMdfBlockChannels, ConversionValuesBeyondTheBlockAreRefused) {
  // Claims 65535 values in a block holding two: once with the stream ending
  // behind the block, once with other bytes that must not be read as values.
  std::string block = ccBlock({0, 0, 0, 0}, 5, {1, 2});
  const uint16_t count = 0xFFFF;
  // Overwrites the value count, which lies at byte 62 of a conversion block with four links.
  std::memcpy(&block[62], &count, sizeof count);
  // 8 * 65535 bytes are enough to satisfy every claimed value, so in the second round reading
  // would succeed and only a comparison with the block's own length can refuse it.
  for (size_t behind : {size_t{0}, size_t{8 * 0xFFFF}}) {
    auto loaded = loadBlock(FileImage().at(64, block + std::string(behind, '\x11')).bytes(), 64);
    EXPECT_FALSE(loaded.block) << behind;
  }
}

TEST(CMdfBlockChannels, ChannelsShareOneConversionBlock) {
  FileImage image;
  // The first link chains the second channel at 400, and in both channels the fifth link names the
  // same conversion at 600.
  image.at(64, cnBlock({400, 0, 0, 0, 600, 0, 0, 0}, {}))
      .at(400, cnBlock({0, 0, 0, 0, 600, 0, 0, 0}, {}))
      .at(600, ccBlock({0, 0, 0, 0}, 1, {0, 2}));
  test_streams::StreamPtr stream = test_streams::memoryWith(image.bytes());
  cMdfBlockCache cache;
  cdeq_cMdfBlockP channels;
  ASSERT_TRUE(cMdfBlock_loadAt(stream.get(), 64, &cache, &channels));
  ASSERT_EQ(channels.size(), 2u);
  const auto* first = carc_cMdfBlock_to_cMdfBlock_CN_t(channels[0].handle());
  const auto* second = carc_cMdfBlock_to_cMdfBlock_CN_t(channels[1].handle());
  ASSERT_TRUE(first && second);
  // The same object, not two equal copies: the second channel must find the block that the first
  // one loaded.
  ASSERT_EQ(first->conversion.get(), second->conversion.get());
  cMdfBlockRef conversion = first->conversion;  // a third holder, to watch the count
  // The two channels and the local reference; the cache is still alive but holds no count of its
  // own.
  EXPECT_EQ(conversion.useCount(), 3);
  // Destroys the first channel, so its pointer must not be used from here on. The conversion lives
  // on through the second channel.
  channels.pop_front();
  EXPECT_EQ(conversion.useCount(), 2);
  EXPECT_EQ(cMdfBlock_t_to_cMdfBlock_CC_t(conversion.get())->values[1], 2.0);
}

// A small tree: DG -> CG A, B; A's channels: T and a composed channel with
// components X, Y; X converts through a CC; the DG holds a DT.
FileImage smallTree(uint64_t xStatedLength = 0) {
  CgFields a;
  a.recordId = 1;
  a.cycleCount = 3;
  a.dataBytes = 9;
  CgFields b;
  b.recordId = 2;
  b.flags = 6;
  CnFields x;
  x.byteOffset = 8;
  x.bitCount = 11;
  CnFields y;
  // Starts where x ends: x covers 11 bits from byte 8, up to bit 75, and byte 9 with bit offset 3
  // is 9 * 8 + 3 = 75.
  y.byteOffset = 9;
  y.bitOffset = 3;
  y.dataType = 2;  // unsupported, written back as read
  FileImage image;
  // The data group's second link leads to group A and its third to the data at 2000. A chains B at
  // 400 and its channels from 600; the channel at 800 has its components at 1000 and 1200.
  image.at(64, dgBlock({0, 200, 2000, 0}, 1))
      .at(200, cgBlock({400, 600, 0, 0, 0, 0}, a))
      .at(400, cgBlock({0, 0, 0, 0, 0, 0}, b))
      .at(600, cnBlock({800, 0, 0, 0, 0, 0, 0, 0}, {0, 4, 0, 0, 64}))
      .at(800, cnBlock({0, 1000, 0, 0, 0, 0, 0, 0}, {}))
      .at(1000, cnBlock({1200, 0, 0, 0, 1400, 0, 0, 0}, x, xStatedLength))
      .at(1200, cnBlock({0, 0, 0, 0, 0, 0, 0, 0}, y))
      .at(1400, ccBlock({0, 0, 0, 0}, 5, {0, 1, 1, 2}))
      .at(2000, BlockBytes("##DT", {}).raw("0123456789").finish());
  return image;
}

struct SavedTree {
  std::vector<unsigned char> bytes;
  int64_t result;
  // The save context's next free offset after the save.
  uint64_t nextOffset;
};

// Saves the block placed at offset 64 into a stream pre-filled with 0xEE, so
// bytes a save passes over stay visible.
SavedTree saveAt64(cMdfBlock_t* block) {
  test_streams::StreamPtr out = test_streams::memoryWith(std::vector<unsigned char>(4096, 0xEE));
  cMdfBlockSaveContext context;
  // Both context members have to be set before a save: the stream to write to, and the offset
  // where the first block goes.
  context.stream = out.get();
  context.nextOffset = 64;
  const int64_t result = cMdfBlock_save(block, &context, nullptr);
  return {test_streams::contentOf(out.get()), result, context.nextOffset};
}

// The record ids in list order, which is enough to tell the groups of one tree apart.
std::vector<std::string> recordIds(const cMdfBlock_DG_t* dg) {
  std::vector<std::string> ids;
  for (const cMdfBlockRef& cg : dg->channelGroups) {
    ids.push_back(std::to_string(cMdfBlock_t_to_cMdfBlock_CG_t(cg.get())->recordId));
  }
  return ids;
}

TEST(CMdfBlockChannels, SavedTreeReadsBackWithChainsInOrder) {
  auto loaded = loadBlock(smallTree().bytes(), 64);
  auto* dg = carc_cMdfBlock_to_cMdfBlock_DG_t_mut(loaded.block.handle());
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(recordIds(dg), (std::vector<std::string>{"1", "2"}));

  LogCapture log;
  SavedTree saved = saveAt64(dg);
  // A save returns 1 on success and 0 on failure.
  ASSERT_EQ(saved.result, 1);
  EXPECT_TRUE(log.lines().empty());
  // The data group is 64 bytes: header, 4 links, record id size, 7 zeros.
  EXPECT_EQ(std::string(saved.bytes.begin() + 64, saved.bytes.begin() + 68), "##DG");
  // The record id size follows 24 bytes of header and 4 * 8 bytes of links, which is 56.
  EXPECT_EQ(saved.bytes[64 + 56], 1);
  EXPECT_EQ(std::vector<unsigned char>(saved.bytes.begin() + 121, saved.bytes.begin() + 128),
            std::vector<unsigned char>(7, 0));

  // The offsets of the children are chosen by the save, so from here on blocks are found by
  // following the links of the reloaded tree, not at their old places.
  auto reloaded = loadBlock(saved.bytes, 64);
  const auto* again = carc_cMdfBlock_to_cMdfBlock_DG_t(reloaded.block.handle());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(recordIds(again), (std::vector<std::string>{"1", "2"}));
  const auto* a = cMdfBlock_t_to_cMdfBlock_CG_t(again->channelGroups[0].get());
  const auto* b = cMdfBlock_t_to_cMdfBlock_CG_t(again->channelGroups[1].get());
  EXPECT_EQ(a->cycleCount, 3u);
  EXPECT_EQ(a->dataBytes, 9u);
  EXPECT_EQ(b->flags, 6);
  // A channel group's reserved bytes are passed over, not written.
  const uint64_t cg = a->offset;
  // The reserved bytes lie behind 24 + 48 bytes of header and links and 20 bytes of fields, at 92
  // to 95. They still show the fill value.
  EXPECT_EQ(
      std::vector<unsigned char>(saved.bytes.begin() + cg + 92, saved.bytes.begin() + cg + 96),
      std::vector<unsigned char>(4, 0xEE));

  // Channels: list [T, composed] reads back the same; components too.
  ASSERT_EQ(a->channels.size(), 2u);
  const auto* timestamp = cMdfBlock_t_to_cMdfBlock_CN_t(a->channels[0].get());
  const auto* composed = cMdfBlock_t_to_cMdfBlock_CN_t(a->channels[1].get());
  EXPECT_EQ(cMdfBlock_CN_getBitLength(timestamp), 64u);
  EXPECT_EQ(cMdfBlock_CN_getDataType(timestamp), cMdfDataType_floatLE);
  ASSERT_EQ(composed->composition.size(), 2u);
  const auto* x = cMdfBlock_t_to_cMdfBlock_CN_t(composed->composition[0].get());
  const auto* y = cMdfBlock_t_to_cMdfBlock_CN_t(composed->composition[1].get());
  // The type this library can't interpret has survived the save as a raw number.
  EXPECT_EQ(y->dataTypeRaw, 2);
  EXPECT_EQ(cMdfBlock_CN_getBitOffset(y), 3);
  EXPECT_EQ(cMdfBlock_CN_getByteOffset(x), 8u);
  EXPECT_EQ(x->invalidationBitPosition, 7u);
  EXPECT_EQ(x->precision, 3);
  EXPECT_EQ(x->limitMin, -2.0);
  const auto* cc = cMdfBlock_t_to_cMdfBlock_CC_t(x->conversion.get());
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->type, 5);
  EXPECT_EQ(cc->values, (std::vector<double>{0, 1, 1, 2}));

  auto* dt = cMdfBlock_t_to_cMdfBlock_DT_t_mut(again->data.get());
  ASSERT_NE(dt, nullptr);
  // Larger than the data and zeroed: the read stops at the 10 bytes present, and the rest
  // terminates the text for the comparison.
  char payload[16] = {};
  EXPECT_EQ(cIO_read(cMdfBlock_DT_getIOInterface(dt), payload, sizeof payload), 10);
  EXPECT_STREQ(payload, "0123456789");
}

// Group P (at 200, record id 1) has a channel (at 600) that keeps its values
// in the VLSD group V (at 400, record id 2) of the same data group.
std::vector<unsigned char> vlsdImage(bool vlsdFirst) {
  CgFields p;
  p.recordId = 1;
  p.dataBytes = 8;
  CgFields v;
  v.recordId = 2;
  v.flags = 1;
  CnFields vlsd;
  vlsd.channelType = 1;
  vlsd.bitCount = 64;
  FileImage image;
  // Only the chain differs: the data group begins either at P or at V, and that one links to the
  // other. The channel's sixth link, its data, is 400 both times.
  image.at(64, dgBlock({0, vlsdFirst ? 400u : 200u, 0, 0}, 1))
      .at(200, cgBlock({vlsdFirst ? 0u : 400u, 600, 0, 0, 0, 0}, p))
      .at(400, cgBlock({vlsdFirst ? 200u : 0u, 0, 0, 0, 0, 0}, v))
      .at(600, cnBlock({0, 0, 0, 0, 0, 400, 0, 0}, vlsd));
  return image.bytes();
}

// The channel's data link is the VLSD group the list holds; returns the
// record ids in list order.
std::vector<uint64_t> checkVlsdLink(const cMdfBlockRef& loaded) {
  const auto* dg = carc_cMdfBlock_to_cMdfBlock_DG_t(loaded.handle());
  if (!dg) return {};
  std::vector<uint64_t> recordIds;
  const cMdfBlock_CG_t* parent = nullptr;
  const cMdfBlockRef* vlsdGroup = nullptr;
  for (const cMdfBlockRef& ref : dg->channelGroups) {
    const auto* cg = cMdfBlock_t_to_cMdfBlock_CG_t(ref.get());
    recordIds.push_back(cg->recordId);
    // Keeps the reference held by the list, not just the block, because the use count is checked
    // below.
    if (cMdfBlock_CG_isVLSD(cg)) vlsdGroup = &ref;
    if (cg->recordId == 1) parent = cg;
  }
  EXPECT_TRUE(parent && vlsdGroup);
  // The function returns a value, so it can't use ASSERT; it returns an empty list, which fails
  // the caller's comparison as well.
  if (!parent || !vlsdGroup || parent->channels.size() != 1) return {};
  const auto* channel = cMdfBlock_t_to_cMdfBlock_CN_t(parent->channels[0].get());
  EXPECT_EQ(cMdfBlock_CN_getChannelType(channel), cMdfChannelType_VLSD);
  // Compares addresses: the channel must share the group in the list, since a second copy would be
  // written as another block on save.
  EXPECT_EQ(channel->data.get(), vlsdGroup->get());
  // One reference from the list and one from the channel.
  EXPECT_EQ(vlsdGroup->useCount(), 2);
  return recordIds;
}

// Listed before its parent, the VLSD group is reached through the channel
// before the chain walk has loaded it. Saving P's channel must not write V
// ahead of the chain either, or the chain written through V would lose P.
TEST(CMdfBlockChannels, VlsdGroupBeforeOrBehindItsParentLoadsAndSaves) {
  for (const bool vlsdFirst : {false, true}) {
    SCOPED_TRACE(vlsdFirst ? "VLSD group first" : "VLSD group last");
    auto loaded = loadBlock(vlsdImage(vlsdFirst), 64);
    ASSERT_TRUE(loaded.block);
    EXPECT_EQ(checkVlsdLink(loaded.block),
              (vlsdFirst ? std::vector<uint64_t>{2, 1} : std::vector<uint64_t>{1, 2}));
    SavedTree saved = saveAt64(loaded.block.get());
    // Saved after the link check, so a failure here comes from writing and not from loading.
    ASSERT_EQ(saved.result, 1);
    auto reloaded = loadBlock(saved.bytes, 64);
    ASSERT_TRUE(reloaded.block);
    EXPECT_EQ(checkVlsdLink(reloaded.block).size(), 2u);
  }
}

TEST(CMdfBlockChannels, CyclesThroughAVlsdLinkAreRefused) {
  CgFields p;
  p.recordId = 1;
  CgFields v;
  v.recordId = 2;
  v.flags = 1;
  CnFields vlsd;
  vlsd.channelType = 1;
  vlsd.bitCount = 64;
  // Each image closes a ring through the channel's data link. In the first, V's channel holds P
  // while P's channel holds V; in the second, a channel holds the group that contains it; in the
  // third, the next links of P and V lead to each other. Blocks hold their children by counted
  // references, so such a ring would keep itself alive and a walk along it would not end.
  const struct {
    const char* what;
    FileImage image;
  } cases[] = {
      {"the VLSD group listed first has a channel linking back to the parent group",
       FileImage()
           .at(64, dgBlock({0, 400, 0, 0}, 1))
           .at(200, cgBlock({0, 600, 0, 0, 0, 0}, p))
           .at(400, cgBlock({200, 700, 0, 0, 0, 0}, v))
           .at(600, cnBlock({0, 0, 0, 0, 0, 400, 0, 0}, vlsd))
           .at(700, cnBlock({0, 0, 0, 0, 0, 200, 0, 0}, vlsd))},
      {"the channel's data link is its own group",
       FileImage()
           .at(64, dgBlock({0, 400, 0, 0}, 1))
           .at(200, cgBlock({0, 600, 0, 0, 0, 0}, p))
           .at(400, cgBlock({200, 0, 0, 0, 0, 0}, v))
           .at(600, cnBlock({0, 0, 0, 0, 0, 200, 0, 0}, vlsd))},
      {"the chain behind the VLSD group runs back into it",
       FileImage()
           .at(64, dgBlock({0, 400, 0, 0}, 1))
           .at(200, cgBlock({400, 600, 0, 0, 0, 0}, p))
           .at(400, cgBlock({200, 0, 0, 0, 0, 0}, v))
           .at(600, cnBlock({0, 0, 0, 0, 0, 400, 0, 0}, vlsd))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(loadBlock(c.image.bytes(), 64).block) << c.what;
  }
}

TEST(CMdfBlockChannels, SavedBlocksClaimExactlyWhatTheyWrite) {
  // A channel stating 168 bytes and a conversion stating 40 bytes more than
  // its values fill: both are written back with the length they fill.
  std::string cc = ccBlock({0, 0, 0, 0}, 1, {0, 2});
  // The block itself is 96 bytes: 24 header, 32 links, 24 fields and two values of 8. It now
  // states 136.
  const uint64_t statedCc = cc.size() + 40;
  std::memcpy(&cc[8], &statedCc, sizeof statedCc);
  FileImage image;
  // The filler really is in the stream, so the stated length is not beyond the end and the block
  // loads.
  image.at(64, cnBlock({0, 0, 0, 0, 400, 0, 0, 0}, {}, 168)).at(400, cc + std::string(40, 'g'));
  auto loaded = loadBlock(image.bytes(), 64);
  ASSERT_TRUE(loaded.block);
  LogCapture log;
  SavedTree saved = saveAt64(loaded.block.get());
  ASSERT_EQ(saved.result, 1);
  EXPECT_TRUE(log.lines().empty());
  auto reloaded = loadBlock(saved.bytes, 64);
  const auto* cn = carc_cMdfBlock_to_cMdfBlock_CN_t(reloaded.block.handle());
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(cn->header.length, 160u);
  // The conversion follows the channel directly. Had the channel been given its stated 168 bytes,
  // there would be a gap of 8.
  EXPECT_EQ(cn->conversion->offset, 64u + 160u);
  EXPECT_EQ(cn->conversion->header.length, 96u);
}

// Accepts writes only below a limit, like a full disk.
struct LimitedSink {
  // First member, so the callbacks can cast the stream pointer back to the sink.
  cIO_s io;
  cIO_s* inner;
  int64_t limit;
};
int64_t limitedWrite(cIO_s* s, const void* data, uint64_t length) {
  auto* sink = reinterpret_cast<LimitedSink*>(s);
  // A write that would pass the limit is refused as a whole; nothing of it reaches the inner
  // stream.
  if (cIO_tell(sink->inner) + static_cast<int64_t>(length) > sink->limit) return -1;
  return cIO_write(sink->inner, data, length);
}
int64_t limitedTell(const cIO_s* s) {
  return cIO_tell(reinterpret_cast<const LimitedSink*>(s)->inner);
}
int64_t limitedSeek(cIO_s* s, int64_t offset, cIO_seekDirection_t origin) {
  return cIO_seek(reinterpret_cast<LimitedSink*>(s)->inner, offset, origin);
}
// Saving only writes, seeks and asks for the position here, so the read and close slots stay
// empty.
const cIO_vtable_t kLimitedTable = {nullptr, limitedWrite, limitedTell, limitedSeek, nullptr};

TEST(CMdfBlockChannels, ChannelSaveReportsWhereItStopped) {
  auto loaded = loadBlock(FileImage().at(64, cnBlock({0, 0, 0, 0, 0, 0, 0, 0}, {})).bytes(), 64);
  ASSERT_TRUE(loaded.block);
  test_streams::StreamPtr memory = test_streams::memoryWith(std::vector<unsigned char>(512, 0));
  // The channel needs the bytes from 64 to 224, but writing stops at 164, behind the links at 152
  // and inside the fields.
  LimitedSink sink{{&kLimitedTable}, memory.get(), 64 + 100};
  cMdfBlockSaveContext context;
  context.stream = &sink.io;
  context.nextOffset = 64;
  LogCapture log;
  EXPECT_EQ(cMdfBlock_save(loaded.block.get(), &context, nullptr), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  // The compared text ends within the number, so it accepts any stop from 160 to 164; the exact
  // one depends on how many bytes the save writes at a time.
  EXPECT_EQ(log.lines()[0].rfind("Error during save. Expected to be at 224 but stream is at 16", 0),
            0u)
      << log.lines()[0];
}

TEST(CMdfBlockChannels, ConversionSaveRefusesValuesThatDisagreeWithTheCount) {
  // The constructor's result is put into a handle and adopted, so the reference releases the block
  // at the end of the test.
  cMdfBlockRef cc = cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_CC_ctor()));
  auto* record = cMdfBlock_t_to_cMdfBlock_CC_t_mut(cc.get());
  ASSERT_NE(record, nullptr);
  record->values = {1.0, 2.0};
  // Written out, this count would promise a third value that the block does not have, so the save
  // has to fail.
  record->valueCount = 3;
  EXPECT_EQ(saveAt64(cc.get()).result, 0);
}

}  // namespace
