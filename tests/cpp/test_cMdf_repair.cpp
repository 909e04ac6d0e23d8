#include <gtest/gtest.h>

#include <vector>

#include "mdf_image.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"

using test_mdf::MdfImage;
using test_mdf::OpenFile;

namespace {

// Data groups whose data blocks lie at the given offsets, chained in the
// order given; the file continues 1000 bytes behind the furthest block.
MdfImage withDataBlocks(uint16_t flags, const std::vector<uint64_t>& dataOffsets) {
  MdfImage image;
  image.id(flags ? "UnFinMF " : "MDF     ", flags);
  const uint64_t firstGroup = dataOffsets.empty() ? 0 : 256;
  image.hd({firstGroup, 0, 0, 0, 0, 0});
  uint64_t end = 256 + 64 * dataOffsets.size();
  for (size_t i = 0; i < dataOffsets.size(); ++i) {
    const uint64_t group = 256 + 64 * i;
    const uint64_t next = i + 1 < dataOffsets.size() ? group + 64 : 0;
    image.block(group, "##DG", 64, {next, 0, dataOffsets[i], 0});
    image.block(dataOffsets[i], "##DT", 24, {});
    if (dataOffsets[i] + 1000 > end) end = dataOffsets[i] + 1000;
  }
  image.bytes.resize(end, 0);
  return image;
}

uint64_t dataLength(const cMdf* file, size_t group) {
  const cdeq_cMdfBlockP* groups = cMdf_getDataGroups(const_cast<cMdf*>(file));
  return carc_cMdfBlock_to_cMdfBlock_DG_t((*groups)[group].handle())->data->header.length;
}

TEST(UnfinishedFile, LastDataBlockRunsToTheEndOfTheStream) {
  struct Case {
    uint16_t flags;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> lengths;  // per data group after opening
    uint16_t flagsAfter;
  };
  const Case cases[] = {
      {0, {2048}, {24}, 0},                // finalized: untouched
      {4, {2048}, {1000}, 0},              // unfinished
      {5, {2048}, {1000}, 1},              // other bits stay
      {4, {1024, 2048}, {24, 1000}, 0},    // the block furthest in the file
      {4, {2048, 1024}, {1000, 24}, 0},    // whatever the group order
      {4, {2048, 2048}, {1000, 1000}, 0},  // one shared block
      {4, {}, {}, 4},                      // nothing to repair: flag kept
  };
  for (const Case& c : cases) {
    OpenFile open(withDataBlocks(c.flags, c.offsets));
    ASSERT_NE(open.file, nullptr) << "flags " << c.flags;
    EXPECT_EQ(cMdfBlock_ID_getFinalizationFlags(open.id()), c.flagsAfter);
    ASSERT_EQ(cMdf_getDataGroups(open.file)->size(), c.offsets.size());
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(dataLength(open.file, i), c.lengths[i]) << "flags " << c.flags << " group " << i;
    }
  }
}

TEST(UnfinishedFile, SavedRepairLoadsAsFinalized) {
  OpenFile open(withDataBlocks(4, {1024, 2048}));
  ASSERT_NE(open.file, nullptr);
  auto out = test_streams::memoryWith({});
  ASSERT_TRUE(cMdf_save(open.file, out.get()));
  cIO_seek(out.get(), 0, cIO_seekDirection_start);
  const std::vector<unsigned char> bytes = test_streams::contentOf(out.get());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "MDF     ");
  cIO_seek(out.get(), 0, cIO_seekDirection_start);
  cMdf* again = cMdf_open(out.get());
  ASSERT_NE(again, nullptr);
  // The chain keeps its order: the repaired block is still in group 1.
  EXPECT_EQ(dataLength(again, 0), 24u);
  EXPECT_EQ(dataLength(again, 1), 1000u);
  cMdf_close(again);
}

}  // namespace
