// Whole files from the fixture writer through the channel and data model:
// what opens and what is refused, and that the loaded tree holds what the
// writer put there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_expectations.h"
#include "mdf_image.h"
#include "stream_helpers.h"
#include "velquin/cMdfBlock_AT.h"
#include "velquin/cMdfBlock_CC.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CH.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_DT.h"
#include "velquin/cMdfBlock_EV.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_SD.h"
#include "velquin/cMdfBlock_SR.h"
#include "velquin/cMdfBlock_TX.h"

namespace {

// The stream is declared before the tree, and members are destroyed in reverse order, so the root
// reference is released while the stream still exists. Keep the two in this order.
struct LoadedFile {
  test_streams::StreamPtr stream;
  cMdfBlockRef root;

  // Follows the root through its ID block to the header and checks nothing on the way, so a test
  // must assert root before calling this or dataGroups().
  const cMdfBlock_HD_t* header() const {
    const auto* id = cMdfBlock_t_to_cMdfBlock_ID_t(root.get());
    return cMdfBlock_t_to_cMdfBlock_HD_t(id->headerBlock.get());
  }
  const cdeq_cMdfBlockP& dataGroups() const { return header()->dataGroups; }
};

// A refused load is not a failure here: the result just has an empty root, which the refusal test
// relies on and the other tests assert against.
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
  // A work list takes the place of recursion. The group's own channels are all compared before any
  // composition is opened, so a top-level channel wins over a component of the same name.
  std::vector<const cdeq_cMdfBlockP*> lists{&group->channels};
  while (!lists.empty()) {
    const cdeq_cMdfBlockP* list = lists.back();
    lists.pop_back();
    for (const cMdfBlockRef& ref : *list) {
      const auto* channel = cMdfBlock_t_to_cMdfBlock_CN_t(ref.get());
      if (nameOf(channel) == name) return channel;
      // Pushing may reallocate the work list, but the loop runs over the block's own list through
      // a pointer that was already popped, so its iteration is not disturbed.
      lists.push_back(&channel->composition);
    }
  }
  return nullptr;
}

// Calls front() on the channel groups, so the data group must have at least one. The pointer is
// borrowed from the tree and is valid only while that tree is held.
const cMdfBlock_CG_t* firstGroup(const cMdfBlockRef& dataGroup) {
  const auto* dg = cMdfBlock_t_to_cMdfBlock_DG_t(dataGroup.get());
  return cMdfBlock_t_to_cMdfBlock_CG_t(dg->channelGroups.front().get());
}

std::vector<unsigned char> payloadOf(const cMdfBlockRef& dataGroup) {
  // Reading goes through the block's IO interface, which is taken from the mutable form of the
  // block. When the cast yields null, the result is an empty vector.
  auto* dt =
      cMdfBlock_t_to_cMdfBlock_DT_t_mut(cMdfBlock_t_to_cMdfBlock_DG_t(dataGroup.get())->data.get());
  return dt ? test_streams::contentOf(cMdfBlock_DT_getIOInterface(dt))
            : std::vector<unsigned char>();
}

TEST(CMdfBlockFixtures, UnsupportedFeaturesRefuseTheWholeFile) {
  // These files must load, which shows that the refusals below come from what the listed files
  // contain and not from a loader that turns everything away.
  for (const char* name : {"sorted_can.mf4", "sorted_can_fd_sd.mf4", "conversions.mf4",
                           "unsorted_can_fd_vlsd.mf4", "unsorted_finalized.mf4", "lin.mf4"}) {
    EXPECT_TRUE(loadFixture(name).root) << name;
  }
  for (const char* name : {"unsupported_data_list.mf4", "broken_attachment_count.mf4",
                           "broken_event_scope.mf4", "broken_link_count.mf4"}) {
    // Declared inside the loop body, so each capture covers one load and ends before the next file
    // is tried.
    test_mdf::LogCapture quiet;
    EXPECT_FALSE(loadFixture(name).root) << name;
  }
}

const cMdfBlock_CG_t* groupOf(const LoadedFile& file, size_t dataGroup) {
  return firstGroup(file.dataGroups()[dataGroup]);
}

TEST(CMdfBlockFixtures, AttachmentsKeepTheirNamesFlagsAndBytes) {
  LoadedFile file = loadFixture("extras_attachments.mf4");
  ASSERT_TRUE(file.root);
  const cdeq_cMdfBlockP& attachments = file.header()->attachments;
  // Stops the test on a wrong count, because the loop and the lines after it index the list
  // directly.
  ASSERT_EQ(attachments.size(), 3u);
  // Rows follow the order of the header's attachment list. The second expects an original size of
  // 85 * 20 = 1700 bytes; the third has no flags, a size of 0 and no embedded bytes.
  const struct {
    const char* name;
    uint16_t flags;
    uint64_t originalSize;
    bool holdsBytes;
  } expected[] = {{"bus.dbc", 0x5, 85, true},
                  {"bus_fd.dbc", 0x7, 85 * 20, true},
                  {"external.dbc", 0x0, 0, false}};
  for (size_t i = 0; i < 3; ++i) {
    const cMdfBlock_AT_t* at = carc_cMdfBlock_to_cMdfBlock_AT_t(attachments[i].handle());
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(cMdfBlock_getText(at->fileName.get()), expected[i].name);
    EXPECT_EQ(at->flags, expected[i].flags) << i;
    EXPECT_EQ(at->originalSize, expected[i].originalSize) << i;
    EXPECT_EQ(!at->embedded.empty(), expected[i].holdsBytes) << i;
  }
  const cMdfBlock_AT_t* plain = carc_cMdfBlock_to_cMdfBlock_AT_t(attachments[0].handle());
  // The ten characters are VERSION, a space and two quotes, so this compares the start of the
  // embedded content itself, not just its presence.
  EXPECT_EQ(plain->embedded.substr(0, 10), "VERSION \"\"");
  EXPECT_EQ(cMdfBlock_getText(plain->mimeType.get()), "application/x-dbc");
}

TEST(CMdfBlockFixtures, EventsAndHierarchyReferToLoadedBlocks) {
  LoadedFile events = loadFixture("extras_events.mf4");
  ASSERT_TRUE(events.root);
  ASSERT_EQ(events.header()->events.size(), 2u);
  const auto* first = carc_cMdfBlock_to_cMdfBlock_EV_t(events.header()->events[0].handle());
  const auto* second = carc_cMdfBlock_to_cMdfBlock_EV_t(events.header()->events[1].handle());
  ASSERT_EQ(first->scope.size(), 2u);
  // References are compared by file offset: a scope entry matches when it carries the offset of
  // the block found by walking the tree. The two entries are of different kinds, a channel group
  // and a channel.
  EXPECT_EQ(first->scope[0].offset, groupOf(events, 0)->offset);
  EXPECT_EQ(first->scope[1].offset, findChannel(groupOf(events, 1), "CAN_RemoteFrame.ID")->offset);
  ASSERT_EQ(first->attachments.size(), 1u);
  EXPECT_EQ(first->attachments[0].offset, events.header()->attachments[0]->offset);
  // The two events refer to each other, the first through its range and the second through its
  // parent. The second has no range of its own, which shows as cMdfBlock_noLink.
  EXPECT_EQ(first->range.offset, second->offset);
  EXPECT_EQ(second->parent.offset, first->offset);
  EXPECT_EQ(second->range.offset, cMdfBlock_noLink);

  LoadedFile hierarchy = loadFixture("extras_hierarchy.mf4");
  ASSERT_TRUE(hierarchy.root);
  ASSERT_EQ(hierarchy.header()->hierarchies.size(), 1u);
  const auto* top = carc_cMdfBlock_to_cMdfBlock_CH_t(hierarchy.header()->hierarchies[0].handle());
  ASSERT_EQ(top->elements.size(), 3u);
  // Elements come in threes of data group, channel group and channel, so element 0 is the data
  // group and element 2 a channel inside it. The child's six elements are two such triples.
  EXPECT_EQ(top->elements[0].offset, hierarchy.dataGroups()[0]->offset);
  EXPECT_EQ(top->elements[2].offset,
            findChannel(groupOf(hierarchy, 0), "CAN_DataFrame.ID")->offset);
  ASSERT_EQ(top->children.size(), 1u);
  EXPECT_EQ(carc_cMdfBlock_to_cMdfBlock_CH_t(top->children[0].handle())->elements.size(), 6u);
}

TEST(CMdfBlockFixtures, GroupAndChannelExtrasLoadBesideTheMessages) {
  LoadedFile reductions = loadFixture("extras_sample_reduction.mf4");
  ASSERT_TRUE(reductions.root);
  const cMdfBlock_CG_t* reduced = groupOf(reductions, 0);
  ASSERT_EQ(reduced->sampleReductions.size(), 2u);
  const auto* sr = carc_cMdfBlock_to_cMdfBlock_SR_t(reduced->sampleReductions[1].handle());
  EXPECT_EQ(sr->interval, 1.0);
  EXPECT_NE(carc_cMdfBlock_to_cMdfBlock_RD_t(sr->data.handle()), nullptr);

  LoadedFile array = loadFixture("extras_channel_array.mf4");
  ASSERT_TRUE(array.root);
  const cMdfBlock_CN_t* samples = findChannel(groupOf(array, 1), "CAN_RemoteFrame.Samples");
  ASSERT_NE(samples, nullptr);
  // An array channel is marked by its flag while its composition list stays empty; the plain ID
  // channel below must not carry the flag.
  EXPECT_TRUE(samples->array);
  EXPECT_TRUE(samples->composition.empty());
  EXPECT_FALSE(findChannel(groupOf(array, 1), "CAN_RemoteFrame.ID")->array);

  LoadedFile links = loadFixture("extras_channel_links.mf4");
  ASSERT_TRUE(links.root);
  const cMdfBlock_CN_t* id = findChannel(groupOf(links, 0), "CAN_DataFrame.ID");
  ASSERT_EQ(id->attachments.size(), 2u);
  EXPECT_EQ(id->attachments[1].offset, links.header()->attachments[1]->offset);
  // A channel block has eight fixed links, and its attachment references follow them: 8 + 2 = 10.
  EXPECT_EQ(id->header.linkCount, 10u);

  LoadedFile table = loadFixture("extras_text_table.mf4");
  ASSERT_TRUE(table.root);
  const auto* cc = carc_cMdfBlock_to_cMdfBlock_CC_t(
      findChannel(groupOf(table, 2), "CAN_ErrorFrame.ErrorType")->conversion.handle());
  ASSERT_NE(cc, nullptr);
  ASSERT_EQ(cc->references.size(), 3u);
  EXPECT_EQ(cMdfBlock_getText(cc->references[2].get()), "unknown");
}

TEST(CMdfBlockFixtures, SortedDataBlocksHoldCycleCountRecords) {
  LoadedFile file = loadFixture("sorted_can_multi.mf4");
  ASSERT_TRUE(file.root);
  ASSERT_EQ(file.dataGroups().size(), 4u);
  // Indexed in step with the data groups: entry i names the composed channel expected in group i.
  // The data frame appears twice, and the last group is also checked for an invalidation byte
  // after the loop.
  const char* composed[] = {"CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame", "CAN_DataFrame"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const cMdfBlockRef& dgRef = file.dataGroups()[i];
    EXPECT_EQ(cMdfBlock_t_to_cMdfBlock_DG_t(dgRef.get())->recordIdSize, 0);
    const cMdfBlock_CG_t* cg = firstGroup(dgRef);
    ASSERT_NE(cg, nullptr);
    // Without this, a group with no records and no data would pass the size check below as 0 == 0.
    EXPECT_GT(cg->cycleCount, 0u);
    // Records carry no id prefix when recordIdSize is 0, so the payload is a plain multiple of the
    // record size. For instance, 10 cycles of 8 data bytes and 1 invalidation byte take 90 bytes.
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
  // Each row checks one raw value. An ID of 5 must become 0x105, which is 261 or 256 more, while
  // the DLC of 7 must come out unchanged.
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
    // An EXPECT rather than an ASSERT, so a wrong value does not leave the test before the rule is
    // dropped. The comparison allows for floating-point rounding in results such as 0.0015.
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
    // The count starts at 0xFFFFFFFF, so if nothing is read it also fails the limit below. 64
    // bytes is the largest CAN FD payload.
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
        // A channel of this name counts only when it is of variable length. Its data link then
        // leads to a channel group, whereas in the sorted file above it leads to a signal data
        // block.
        if (cMdfBlock_CN_getChannelType(bytes) == cMdfChannelType_VLSD) {
          vlsdGroup = bytes->data.get();
        }
      }
    }
    // The order matters as well as the ids: the list must keep the order of the chain, even when
    // the channel's link reached the group first.
    EXPECT_EQ(recordIds, c.recordIds);
    // One object, held both by the channel and by the data group's list.
    ASSERT_NE(vlsdGroup, nullptr);
    EXPECT_TRUE(cMdfBlock_CG_isVLSD(cMdfBlock_t_to_cMdfBlock_CG_t(vlsdGroup)));
    const cMdfBlockRef* listed = nullptr;
    for (const cMdfBlockRef& cg : dg->channelGroups) {
      // Compares addresses, not offsets, since two objects loaded from the same place in the file
      // would share an offset.
      if (cg.get() == vlsdGroup) listed = &cg;
    }
    ASSERT_NE(listed, nullptr);
    // The two owners are the channel's data link and the data group's list. The raw pointers used
    // here add nothing to the count, but copying the reference into a local would raise it to 3.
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
  // Guards the indexing below, which uses the first tree's group count for both trees.
  ASSERT_EQ(again.dataGroups().size(), groups);
  for (size_t i = 0; i < groups; ++i) {
    SCOPED_TRACE(i);
    const cMdfBlockRef& before = file.dataGroups()[i];
    const cMdfBlockRef& after = again.dataGroups()[i];
    const cMdfBlock_CG_t* cgBefore = firstGroup(before);
    const cMdfBlock_CG_t* cgAfter = firstGroup(after);
    EXPECT_EQ(cgAfter->recordId, cgBefore->recordId);
    EXPECT_EQ(cgAfter->cycleCount, cgBefore->cycleCount);
    EXPECT_EQ(cgAfter->dataBytes, cgBefore->dataBytes);
    EXPECT_EQ(cgAfter->invalidationBytes, cgBefore->invalidationBytes);
    EXPECT_EQ(payloadOf(after), payloadOf(before));
    const cMdfBlock_CN_t* id = findChannel(cgAfter, "CAN_DataFrame.ID");
    // Groups without data frames have no such channel, so a null result skips the checks. 29 bits
    // is the length of an extended CAN identifier.
    if (id) {
      EXPECT_EQ(cMdfBlock_CN_getBitLength(id), 29u);
      EXPECT_EQ(cMdfBlock_CN_getByteOffset(id), 9u);
    }
  }
}

}  // namespace
