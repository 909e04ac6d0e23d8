// Whole files from the fixture writer through the channel and data model:
// what opens and what is refused, and that the loaded tree holds what the
// writer put there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_expectations.h"
#include "mdf_image.h"
#include "stream_helpers.h"
#include "velquin/cMdfBlock_CC.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_DT.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_SD.h"
#include "velquin/cMdfBlock_TX.h"

namespace {

struct LoadedFile {
  test_streams::StreamPtr stream;
  cMdfBlockRef root;

  const cdeq_cMdfBlockP& dataGroups() const {
    const auto* id = cMdfBlock_t_to_cMdfBlock_ID_t(root.get());
    return cMdfBlock_t_to_cMdfBlock_HD_t(id->headerBlock.get())->dataGroups;
  }
};

LoadedFile loadBytes(const std::vector<unsigned char>& bytes) {
  LoadedFile file{test_streams::memoryWith(bytes), {}};
  file.root = cMdfBlockRef::adopt(cMdfBlock_loadTree(file.stream.get()));
  return file;
}

LoadedFile loadFixture(const std::string& name) {
  return loadBytes(velquin_test::readFixture(name));
}

std::string nameOf(const cMdfBlock_CN_t* channel) {
  return std::string(cMdfBlock_getText(channel->name.get()));
}

// The channel with that name anywhere below the channel group (components too).
const cMdfBlock_CN_t* findChannel(const cMdfBlock_CG_t* group, const std::string& name) {
  std::vector<const cdeq_cMdfBlockP*> lists{&group->channels};
  while (!lists.empty()) {
    const cdeq_cMdfBlockP* list = lists.back();
    lists.pop_back();
    for (const cMdfBlockRef& ref : *list) {
      const auto* channel = cMdfBlock_t_to_cMdfBlock_CN_t(ref.get());
      if (nameOf(channel) == name) return channel;
      lists.push_back(&channel->composition);
    }
  }
  return nullptr;
}

const cMdfBlock_CG_t* firstGroup(const cMdfBlockRef& dataGroup) {
  const auto* dg = cMdfBlock_t_to_cMdfBlock_DG_t(dataGroup.get());
  return cMdfBlock_t_to_cMdfBlock_CG_t(dg->channelGroups.front().get());
}

std::vector<unsigned char> payloadOf(const cMdfBlockRef& dataGroup) {
  auto* dt =
      cMdfBlock_t_to_cMdfBlock_DT_t_mut(cMdfBlock_t_to_cMdfBlock_DG_t(dataGroup.get())->data.get());
  return dt ? test_streams::contentOf(cMdfBlock_DT_getIOInterface(dt))
            : std::vector<unsigned char>();
}

TEST(CMdfBlockFixtures, UnsupportedFeaturesRefuseTheWholeFile) {
  for (const char* name : {"sorted_can.mf4", "sorted_can_fd_sd.mf4", "conversions.mf4",
                           "unsorted_can_fd_vlsd.mf4", "unsorted_finalized.mf4", "lin.mf4"}) {
    EXPECT_TRUE(loadFixture(name).root) << name;
  }
  for (const char* name : {"unsupported_sample_reduction.mf4", "unsupported_data_list.mf4",
                           "unsupported_channel_array.mf4", "unsupported_attachment_link.mf4",
                           "unsupported_conversion_refs.mf4", "broken_link_count.mf4"}) {
    test_mdf::LogCapture quiet;
    EXPECT_FALSE(loadFixture(name).root) << name;
  }
}

TEST(CMdfBlockFixtures, SortedDataBlocksHoldCycleCountRecords) {
  LoadedFile file = loadFixture("sorted_can_multi.mf4");
  ASSERT_TRUE(file.root);
  ASSERT_EQ(file.dataGroups().size(), 4u);
  const char* composed[] = {"CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "CAN_DataFrame"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const cMdfBlockRef& dgRef = file.dataGroups()[i];
    EXPECT_EQ(cMdfBlock_t_to_cMdfBlock_DG_t(dgRef.get())->recordIdSize, 0);
    const cMdfBlock_CG_t* cg = firstGroup(dgRef);
    ASSERT_NE(cg, nullptr);
    EXPECT_GT(cg->cycleCount, 0u);
    EXPECT_EQ(payloadOf(dgRef).size(), cg->cycleCount * (cg->dataBytes + cg->invalidationBytes));
    const cMdfBlock_CN_t* frame = findChannel(cg, composed[i]);
    ASSERT_NE(frame, nullptr);
    EXPECT_FALSE(frame->composition.empty());
    const cMdfBlock_CN_t* timestamp = findChannel(cg, "Timestamp");
    ASSERT_NE(timestamp, nullptr);
    EXPECT_EQ(cMdfBlock_CN_getDataType(timestamp), cMdfDataType_floatLE);
  }
  EXPECT_EQ(firstGroup(file.dataGroups()[3])->invalidationBytes, 1u);
}

TEST(CMdfBlockFixtures, ChannelConversionsConvert) {
  LoadedFile file = loadFixture("conversions.mf4");
  ASSERT_TRUE(file.root);
  const cMdfBlock_CG_t* cg = firstGroup(file.dataGroups().front());
  const struct {
    const char* channel;
    double raw;
    double physical;
  } cases[] = {{"Timestamp", 1500.0, 0.0015},
               {"CAN_DataFrame.ID", 5.0, 0x105},
               {"CAN_DataFrame.BusChannel", 1.0, 2.0},
               {"CAN_DataFrame.DLC", 7.0, 7.0}};
  for (const auto& c : cases) {
    const cMdfBlock_CN_t* channel = findChannel(cg, c.channel);
    ASSERT_NE(channel, nullptr) << c.channel;
    cMdfConversionRule rule =
        cMdfBlock_CC_toConversionRule(cMdfBlock_t_to_cMdfBlock_CC_t(channel->conversion.get()));
    EXPECT_DOUBLE_EQ(cMdfConversionRule_convert(&rule, c.raw), c.physical) << c.channel;
    cMdfConversionRule_drop(&rule);
  }
}

TEST(CMdfBlockFixtures, VariableLengthPayloadsAreReachedFromTheirChannel) {
  {
    LoadedFile file = loadFixture("sorted_can_fd_sd.mf4");
    ASSERT_TRUE(file.root);
    const cMdfBlock_CN_t* bytes =
        findChannel(firstGroup(file.dataGroups().front()), "CAN_DataFrame.DataBytes");
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(cMdfBlock_CN_getChannelType(bytes), cMdfChannelType_VLSD);
    auto* sd = cMdfBlock_t_to_cMdfBlock_SD_t_mut(bytes->data.get());
    ASSERT_NE(sd, nullptr);
    // The signal data starts with the byte count of the first entry.
    uint32_t count = 0xFFFFFFFF;
    EXPECT_EQ(cIO_read(cMdfBlock_SD_getIOInterface(sd), &count, 4), 4);
    EXPECT_LE(count, 64u);
  }
}

// The VLSD group (record id 3) behind its parent, last, or first in the chain:
// first, the channel's data link reaches it before the chain walk has loaded it.
TEST(CMdfBlockFixtures, VlsdGroupIsOneObjectWhereverTheChainListsIt) {
  const struct {
    const char* name;
    std::vector<uint64_t> recordIds;
  } cases[] = {{"unsorted_can_fd_vlsd.mf4", {1, 2, 3}},
               {"unsorted_vlsd_groups_last.mf4", {1, 2, 3}},
               {"unsorted_vlsd_groups_first.mf4", {3, 1, 2}},
               {"unsorted_vlsd_groups_first_finalized.mf4", {3, 1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedFile file = loadFixture(c.name);
    ASSERT_TRUE(file.root);
    const auto* dg = cMdfBlock_t_to_cMdfBlock_DG_t(file.dataGroups().front().get());
    const cMdfBlock_t* vlsdGroup = nullptr;
    std::vector<uint64_t> recordIds;
    for (const cMdfBlockRef& cg : dg->channelGroups) {
      const auto* group = cMdfBlock_t_to_cMdfBlock_CG_t(cg.get());
      recordIds.push_back(group->recordId);
      if (const cMdfBlock_CN_t* bytes = findChannel(group, "CAN_DataFrame.DataBytes")) {
        if (cMdfBlock_CN_getChannelType(bytes) == cMdfChannelType_VLSD) {
          vlsdGroup = bytes->data.get();
        }
      }
    }
    EXPECT_EQ(recordIds, c.recordIds);
    // One object, held both by the channel and by the data group's list.
    ASSERT_NE(vlsdGroup, nullptr);
    EXPECT_TRUE(cMdfBlock_CG_isVLSD(cMdfBlock_t_to_cMdfBlock_CG_t(vlsdGroup)));
    const cMdfBlockRef* listed = nullptr;
    for (const cMdfBlockRef& cg : dg->channelGroups) {
      if (cg.get() == vlsdGroup) listed = &cg;
    }
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->useCount(), 2);
  }
}

TEST(CMdfBlockFixtures, SavedFileReadsBackWithTheSameGroupsAndData) {
  const std::vector<unsigned char> original = velquin_test::readFixture("sorted_can_multi.mf4");
  LoadedFile file = loadBytes(original);
  ASSERT_TRUE(file.root);
  // Children are written before their parents, at higher offsets: give the
  // memory stream room for all of them up front.
  test_streams::StreamPtr out =
      test_streams::memoryWith(std::vector<unsigned char>(2 * original.size() + 4096, 0));
  cMdfBlockSaveContext context;
  context.stream = out.get();
  ASSERT_EQ(cMdfBlock_save(file.root.get(), &context, nullptr), 1);
  EXPECT_FALSE(context.failed);

  LoadedFile again = loadBytes(test_streams::contentOf(out.get()));
  ASSERT_TRUE(again.root);
  const size_t groups = file.dataGroups().size();
  ASSERT_EQ(again.dataGroups().size(), groups);
  for (size_t i = 0; i < groups; ++i) {
    SCOPED_TRACE(i);
    const cMdfBlockRef& before = file.dataGroups()[i];
    const cMdfBlockRef& after = again.dataGroups()[groups - 1 - i];  // chains come back reversed
    const cMdfBlock_CG_t* cgBefore = firstGroup(before);
    const cMdfBlock_CG_t* cgAfter = firstGroup(after);
    EXPECT_EQ(cgAfter->recordId, cgBefore->recordId);
    EXPECT_EQ(cgAfter->cycleCount, cgBefore->cycleCount);
    EXPECT_EQ(cgAfter->dataBytes, cgBefore->dataBytes);
    EXPECT_EQ(cgAfter->invalidationBytes, cgBefore->invalidationBytes);
    EXPECT_EQ(payloadOf(after), payloadOf(before));
    const cMdfBlock_CN_t* id = findChannel(cgAfter, "CAN_DataFrame.ID");
    if (id) {
      EXPECT_EQ(cMdfBlock_CN_getBitLength(id), 29u);
      EXPECT_EQ(cMdfBlock_CN_getByteOffset(id), 9u);
    }
  }
}

}  // namespace
