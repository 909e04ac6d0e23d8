// Finalizing and sorting unfinished logger files: the result holds the same
// messages, is sorted, carries correct cycle counts and signal data, and
// saves as a file that loads again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_expectations.h"
#include "stream_helpers.h"
#include "velquin/cIterator_dgRaw.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_DT.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_SD.h"
#include "velquin/cMdfBlock_TX.h"
#include "velquin/cMdfBusMsgContainer.h"
#include "velquin/cMdfFinalize.h"
#include "velquin/cMdfRecordAccess.h"

namespace {

using test_streams::contentOf;
using test_streams::StreamPtr;

// unique_ptr calls a deleter only for a non-null pointer, so an open that failed never reaches
// cMdf_close.
struct FileCloser {
  void operator()(cMdf* file) const { cMdf_close(file); }
};
using FilePtr = std::unique_ptr<cMdf, FileCloser>;
struct IteratorCloser {
  void operator()(cIterator* iterator) const { cIterator_dtor(iterator); }
};
using IteratorPtr = std::unique_ptr<cIterator, IteratorCloser>;

// A file and the stream it reads from (declared first, released last).
struct OpenFile {
  StreamPtr stream;
  FilePtr file;
};

// An empty result means that the path could not be opened or that cMdf_open gave no file. Callers
// have to check open.file before using it, since nothing here reports a test failure.
OpenFile openPath(const std::string& path) {
  OpenFile open;
  open.stream.reset(cIO_file_open(path.c_str(), cIO_file_modeRead));
  if (open.stream) open.file.reset(cMdf_open(open.stream.get()));
  return open;
}

OpenFile openBytes(const std::vector<unsigned char>& bytes) {
  OpenFile open;
  open.stream = test_streams::memoryWith(bytes);
  open.file.reset(cMdf_open(open.stream.get()));
  return open;
}

// EXPECT is used because gtest's ASSERT macros need a function that returns void. A failed save is
// therefore recorded, and whatever reached the stream is still returned.
std::vector<unsigned char> saved(const cMdf* file) {
  StreamPtr out(cIO_memoryAlloc_ctor());
  EXPECT_TRUE(cMdf_save(file, out.get()));
  return contentOf(out.get());
}

cMdfBlock_ID_t* identificationOf(const cMdf* file) {
  return carc_cMdfBlock_to_cMdfBlock_ID_t_mut(file->root);
}

// The pointers are borrowed from the file's list. Finalizing replaces unsorted groups with new
// ones, so tests must call this again afterwards instead of keeping the old vector.
std::vector<cMdfBlock_DG_t*> dataGroupsOf(cMdf* file) {
  std::vector<cMdfBlock_DG_t*> groups;
  for (const cMdfBlockRef& handle : *cMdf_getDataGroups(file)) {
    groups.push_back(cMdfBlock_t_to_cMdfBlock_DG_t_mut(handle.get()));
  }
  return groups;
}

// Needs at least one channel group, because front() on an empty list is undefined. On a group that
// is still unsorted it gives just the first one listed, which some tests use on purpose.
cMdfBlock_CG_t* onlyChannelGroup(cMdfBlock_DG_t* group) {
  return cMdfBlock_t_to_cMdfBlock_CG_t_mut(group->channelGroups.front().get());
}

// Every field a reader hands out, as text, so messages compare as a whole.
std::string describe(const cBusMsg_s& message, cMdfRecord_type type) {
  char text[96];
  std::string out;
  // The length comes from the message and may exceed the array behind it, so the loop stops at the
  // smaller of length and capacity. With capacity 64 and length 100, 64 bytes are printed. The
  // length itself is printed separately, so two messages cut at the same point still differ when
  // their lengths do.
  auto bytes = [&out](const uint8_t* data, uint64_t length, uint64_t capacity) {
    for (uint64_t i = 0; data && i < std::min(length, capacity); ++i) {
      // Two hex digits and the terminating zero.
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", data[i]);
      out += hex;
    }
  };
  // The type decides which member of the message may be read. Timestamps are printed with %a,
  // which writes a double exactly in hexadecimal, so even a difference in the last bit makes the
  // texts unequal.
  switch (type) {
    case cMdfRecord_type_CAN_DataFrame:
    case cMdfRecord_type_CAN_RemoteFrame: {
      const cCanMsg& can = message.can;
      std::snprintf(text, sizeof text, "%d %a %x %d%d%d%d%d%d %u %u %llu ", type, can.timestamp,
                    can.id, can.ide, can.dir, can.edl, can.esi, can.brs, can.remote, can.busChannel,
                    can.dlc, static_cast<unsigned long long>(can.dataLength));
      out = text;
      bytes(can.data, can.dataLength, cCanMsg_maxDataLength);
      break;
    }
    case cMdfRecord_type_CAN_ErrorFrame:
      std::snprintf(text, sizeof text, "%d %a %u %u", type, message.canError.timestamp,
                    message.canError.busChannel, message.canError.errorType);
      out = text;
      break;
    case cMdfRecord_type_LIN_Frame: {
      const cLinMsg& lin = message.lin;
      std::snprintf(text, sizeof text, "%d %a %x %d %u %u %llu ", type, lin.timestamp, lin.id,
                    lin.dir, lin.busChannel, lin.receivedDataByteCount,
                    static_cast<unsigned long long>(lin.dataLength));
      out = text;
      bytes(lin.data, lin.dataLength, cLinMsg_maxDataLength);
      break;
    }
    // Other types give their bare number, so a step of type 9 becomes the text "9", which
    // messagesOf looks for.
    default:
      std::snprintf(text, sizeof text, "%d", type);
      out = text;
  }
  return out;
}

// Returns one text per step, including steps that hold no decoded message, so the size can be
// compared with a number of records. Each text is built before the container moves on, and the
// loop ends at the first step without a message.
std::vector<std::string> stepsOf(cMdfBlock_DG_t* group) {
  std::vector<std::string> steps;
  cMdfBusMsgContainer* container = cMdfBusMsgContainer_ctor(group);
  for (cMdfBusMsgContainer_iter step = cMdfBusMsgContainer_begin(container); step.message;
       cMdfBusMsgContainer_next(&step)) {
    steps.push_back(describe(*step.message, step.type));
  }
  cMdfBusMsgContainer_dtor(container);
  return steps;
}

// All decoded messages of the file, in a fixed order: splitting data groups
// changes which group a message comes from, not the messages.
std::vector<std::string> messagesOf(cMdf* file) {
  std::vector<std::string> messages;
  for (cMdfBlock_DG_t* group : dataGroupsOf(file)) {
    for (const std::string& step : stepsOf(group)) {
      // The frame types handled in describe print more fields after their number, so this
      // comparison cannot drop one of them.
      if (step != "9") messages.push_back(step);
    }
  }
  // Sorting the texts makes two lists equal when they hold the same messages equally often.
  // Duplicates stay, so a message that is lost or doubled still shows up.
  std::sort(messages.begin(), messages.end());
  return messages;
}

size_t expectedMessageCount(const std::string& stem) {
  size_t count = 0;
  for (const auto& group : velquin_test::loadExpectation(stem + ".mf4").groups) {
    // Leaves out the same type 9 steps as messagesOf, so that both counts mean the same thing. The
    // comparison adds 1 or 0.
    for (const auto& step : group) count += step.type() != 9;
  }
  return count;
}

// The size is taken from the block header, without reading the payload. A missing block counts as
// 0 bytes.
uint64_t payloadOf(const cMdfBlockRef& block) {
  return block ? cMdfBlockHeader_getDataSize(&block->header) : 0;
}

// Channels, depth first over compositions, whose data link holds a signal
// data block: the payload sizes of those blocks.
std::vector<uint64_t> signalDataSizes(cMdf* file) {
  std::vector<uint64_t> sizes;
  std::vector<const cMdfBlock_CN_t*> pending;
  for (cMdfBlock_DG_t* group : dataGroupsOf(file)) {
    for (const cMdfBlockRef& cg : group->channelGroups) {
      for (const cMdfBlockRef& cn : cMdfBlock_t_to_cMdfBlock_CG_t(cg.get())->channels) {
        pending.push_back(cMdfBlock_t_to_cMdfBlock_CN_t(cn.get()));
      }
    }
  }
  // An explicit stack replaces recursion. A block that two channels link to is listed twice, once
  // for each channel, since nothing here removes duplicates.
  while (!pending.empty()) {
    const cMdfBlock_CN_t* channel = pending.back();
    pending.pop_back();
    // The conversion doubles as a type test: a data link to a block of another type, such as a
    // VLSD channel group, gives null and adds no size.
    if (cMdfBlock_t_to_cMdfBlock_SD_t(channel->data.get()))
      sizes.push_back(payloadOf(channel->data));
    for (const cMdfBlockRef& member : channel->composition) {
      pending.push_back(cMdfBlock_t_to_cMdfBlock_CN_t(member.get()));
    }
  }
  // Both this list and the one from vlsdRecordBytes are sorted by size, so they can be compared
  // although they are gathered in different orders.
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// Bytes of the records of each VLSD channel group (counts included), as the
// raw records of the unsorted data groups carry them.
std::vector<uint64_t> vlsdRecordBytes(cMdf* file) {
  std::vector<uint64_t> sizes;
  for (cMdfBlock_DG_t* group : dataGroupsOf(file)) {
    for (const cMdfBlockRef& handle : group->channelGroups) {
      const cMdfBlock_CG_t* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t(handle.get());
      if (!cMdfBlock_CG_isVLSD(channelGroup)) continue;
      uint64_t total = 0;
      // Each VLSD group gets its own iterator and reads the data group from the start, because an
      // iterator runs through the records once. Records of the other channel groups come along and
      // are filtered out by record id.
      IteratorPtr records(cIterator_dgRaw_ctor(file, group));
      while (auto* record = static_cast<const cMdfRawRecord*>(cIterator_next(records.get()))) {
        if (record->recordId == channelGroup->recordId) total += record->bytes.size();
      }
      // A VLSD group without records adds a 0, so the list has one entry for each VLSD group.
      sizes.push_back(total);
    }
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// The parameter is the fixture name without its extension; the test appends ".mf4" for both the
// file and its expectations.
class FinalizeFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(FinalizeFixture, SortsEveryGroupAndKeepsEveryMessageThroughSaveAndReload) {
  const std::string stem = GetParam();
  OpenFile original = openPath(velquin_test::fixturePath(stem + ".mf4"));
  ASSERT_TRUE(original.file);
  // Finalizing changes the open file in place, so the messages and the VLSD sizes have to be
  // collected before it runs.
  const std::vector<std::string> before = messagesOf(original.file.get());
  ASSERT_EQ(before.size(), expectedMessageCount(stem));
  const std::vector<uint64_t> vlsdBytes = vlsdRecordBytes(original.file.get());

  ASSERT_TRUE(cMdf_finalizeAndSort(original.file.get()));
  // The mask 1 | 32 picks the two flags that finalizing must clear. Other flags may remain set,
  // and they decide the file identifier checked below.
  EXPECT_EQ(identificationOf(original.file.get())->finalizationFlags & (1 | 32), 0);
  for (cMdfBlock_DG_t* group : dataGroupsOf(original.file.get())) {
    ASSERT_TRUE(cMdfBlock_DG_isSorted(group));
    const cMdfBlock_CG_t* channelGroup = onlyChannelGroup(group);
    EXPECT_FALSE(cMdfBlock_CG_isVLSD(channelGroup));
    // The count says how many whole records the data block holds.
    const uint64_t length = uint64_t{channelGroup->dataBytes} + channelGroup->invalidationBytes;
    // Integer division drops an incomplete record at the end: with 20 data bytes and 1
    // invalidation byte a record takes 21 bytes, so a payload of 100 bytes must give a count of 4.
    EXPECT_EQ(channelGroup->cycleCount, payloadOf(group->data) / length);
  }
  // The signal data must be exactly as long as the VLSD records it was made from, with their
  // length counts kept in front of the values.
  EXPECT_EQ(signalDataSizes(original.file.get()), vlsdBytes);
  EXPECT_EQ(messagesOf(original.file.get()), before);

  const std::vector<unsigned char> image = saved(original.file.get());
  // An MDF 4 file starts with an identification block of 64 bytes. The check also keeps the
  // 8-character slice below within the vector.
  ASSERT_GE(image.size(), 64u);
  const bool flagsLeft = identificationOf(original.file.get())->finalizationFlags != 0 ||
                         identificationOf(original.file.get())->finalizationFlagsCustom != 0;
  // The identifier fills 8 characters, padded with spaces. It may say "MDF" only when both the
  // standard and the custom flags are zero.
  EXPECT_EQ(std::string(image.begin(), image.begin() + 8), flagsLeft ? "UnFinMF " : "MDF     ");

  OpenFile reloaded = openBytes(image);
  ASSERT_TRUE(reloaded.file) << "the saved file does not load";
  EXPECT_EQ(messagesOf(reloaded.file.get()), before);
  for (cMdfBlock_DG_t* group : dataGroupsOf(reloaded.file.get())) {
    EXPECT_TRUE(cMdfBlock_DG_isSorted(group));
    // Here the count is checked against the steps the container really delivers, not against the
    // payload size as before.
    EXPECT_EQ(onlyChannelGroup(group)->cycleCount, stepsOf(group).size());
  }

  // Nothing is left to do: neither the finalized tree nor the file made from
  // it changes again.
  ASSERT_TRUE(cMdf_finalizeAndSort(original.file.get()));
  EXPECT_EQ(saved(original.file.get()), image);
  // The reloaded file is compared with its own earlier save and not with image, so the check
  // covers only what finalizing changes and not how a reloaded file is laid out.
  const std::vector<unsigned char> reloadedImage = saved(reloaded.file.get());
  ASSERT_TRUE(cMdf_finalizeAndSort(reloaded.file.get()));
  EXPECT_EQ(saved(reloaded.file.get()), reloadedImage);
}

INSTANTIATE_TEST_SUITE_P(UnfinishedFiles, FinalizeFixture,
                         ::testing::Values("unsorted_can", "unsorted_can_fd_vlsd", "unsorted_rid1",
                                           "unsorted_rid2", "unsorted_rid4", "unsorted_rid8",
                                           "unsorted_vlsd_groups_last", "unfinished_two_groups",
                                           "short_record_unsorted", "unknown_record_id"));

TEST(Finalize, KeepsSortedGroupsFirstAndCountsTheirRecords) {
  OpenFile open = openPath(velquin_test::fixturePath("unfinished_two_groups.mf4"));
  ASSERT_TRUE(open.file);
  std::vector<cMdfBlock_DG_t*> groups = dataGroupsOf(open.file.get());
  ASSERT_EQ(groups.size(), 2u);
  // This pointer is kept across finalizing on purpose: a group that is already sorted must stay as
  // the same block, which the comparison with groups[0] verifies.
  cMdfBlock_DG_t* sorted = groups[0];
  ASSERT_TRUE(cMdfBlock_DG_isSorted(sorted));
  const size_t unsortedGroups = groups[1]->channelGroups.size();
  const size_t sortedRecords = stepsOf(sorted).size();
  ASSERT_GT(sortedRecords, 0u);
  EXPECT_EQ(onlyChannelGroup(sorted)->cycleCount, 0u);  // as the logger left it

  ASSERT_TRUE(cMdf_finalizeAndSort(open.file.get()));
  groups = dataGroupsOf(open.file.get());
  // One sorted group stays, and each channel group of the other data group gets a data group of
  // its own.
  ASSERT_EQ(groups.size(), 1 + unsortedGroups);
  EXPECT_EQ(groups[0], sorted);
  EXPECT_EQ(onlyChannelGroup(sorted)->cycleCount, sortedRecords);
}

TEST(Finalize, ClearsOnlyTheFlagsItSettles) {
  OpenFile open = openPath(velquin_test::fixturePath("unsorted_can.mf4"));
  ASSERT_TRUE(open.file);
  // The flags are set after opening, because opening may already change them. 0x61 is 0x01 + 0x20
  // + 0x40; finalizing settles the first two, so 0x40 remains and the saved file still counts as
  // unfinished.
  identificationOf(open.file.get())->finalizationFlags = 0x61;
  ASSERT_TRUE(cMdf_finalizeAndSort(open.file.get()));
  EXPECT_EQ(identificationOf(open.file.get())->finalizationFlags, 0x40);
  const std::vector<unsigned char> image = saved(open.file.get());
  EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "UnFinMF ");
  // A flag is left, so a second run walks the groups again: all sorted now.
  ASSERT_TRUE(cMdf_finalizeAndSort(open.file.get()));
  EXPECT_EQ(saved(open.file.get()), image);
}

// The flags decide nothing about sorting: a finalized file may be unsorted,
// and opening an unfinished one may settle the only flag its logger set.
class FinalizeWhateverTheFlags : public ::testing::TestWithParam<uint16_t> {};

TEST_P(FinalizeWhateverTheFlags, SortsUnsortedGroups) {
  OpenFile open = openPath(velquin_test::fixturePath("unsorted_finalized.mf4"));
  ASSERT_TRUE(open.file);
  identificationOf(open.file.get())->finalizationFlags = GetParam();
  size_t channelGroups = 0;  // VLSD groups go into signal data blocks
  for (const cMdfBlockRef& handle : dataGroupsOf(open.file.get())[0]->channelGroups) {
    channelGroups += !cMdfBlock_CG_isVLSD(cMdfBlock_t_to_cMdfBlock_CG_t(handle.get()));
  }
  // With a single group of fixed-length records there would be nothing to split, and the test
  // would pass without showing anything.
  ASSERT_GT(channelGroups, 1u);
  ASSERT_TRUE(cMdf_finalizeAndSort(open.file.get()));
  const std::vector<cMdfBlock_DG_t*> groups = dataGroupsOf(open.file.get());
  EXPECT_EQ(groups.size(), channelGroups);
  for (cMdfBlock_DG_t* group : groups) EXPECT_TRUE(cMdfBlock_DG_isSorted(group));
  // A parameter of 1 | 4 is 5 and must become 4, while 0 and 4 stay as they are.
  EXPECT_EQ(identificationOf(open.file.get())->finalizationFlags, GetParam() & ~(1 | 32));
}

INSTANTIATE_TEST_SUITE_P(Flags, FinalizeWhateverTheFlags, ::testing::Values(0, 4, 1 | 4));

TEST(Finalize, LeavesAFinalizedSortedFileAlone) {
  OpenFile open = openPath(velquin_test::fixturePath("unsorted_finalized.mf4"));
  ASSERT_TRUE(open.file);
  // The fixture starts unsorted, so this first run does the sorting. The second run is the one
  // that must leave the saved bytes unchanged.
  ASSERT_TRUE(cMdf_finalizeAndSort(open.file.get()));
  const std::vector<unsigned char> image = saved(open.file.get());
  ASSERT_TRUE(cMdf_finalizeAndSort(open.file.get()));
  EXPECT_EQ(saved(open.file.get()), image);
  EXPECT_FALSE(cMdf_finalizeAndSort(nullptr));
}

TEST(Finalize, SplitsGroupsInTheirListOrderWithTheirRecordsAndComment) {
  OpenFile open = openPath(velquin_test::fixturePath("unsorted_can.mf4"));
  ASSERT_TRUE(open.file);
  cMdfBlock_DG_t* unsorted = dataGroupsOf(open.file.get())[0];
  // The channel group pointers are taken before the split. Finalizing must move these same blocks
  // into the new data groups and not copy them, so they can be compared by address afterwards.
  std::vector<cMdfBlock_CG_t*> channelGroups;
  for (const cMdfBlockRef& handle : unsorted->channelGroups) {
    channelGroups.push_back(cMdfBlock_t_to_cMdfBlock_CG_t_mut(handle.get()));
  }
  // Records per record id, as the raw iterator meets them.
  std::vector<std::string> recordBytes(channelGroups.size());
  IteratorPtr records(cIterator_dgRaw_ctor(open.file.get(), unsorted));
  ASSERT_TRUE(records);
  size_t recordCount = 0;
  while (auto* record = static_cast<const cMdfRawRecord*>(cIterator_next(records.get()))) {
    ++recordCount;
    for (size_t i = 0; i < channelGroups.size(); ++i) {
      // Appending keeps the order in which the records occur, so each string is the payload
      // expected in that group's own data block. The strings serve as byte buffers and may contain
      // zeros.
      if (channelGroups[i]->recordId == record->recordId) recordBytes[i] += record->bytes;
    }
  }
  EXPECT_EQ(recordCount, stepsOf(unsorted).size());
  EXPECT_EQ(cIterator_next(records.get()), nullptr);  // the end stays the end
  const cMdfBlock_t* comment = unsorted->comment.get();

  ASSERT_TRUE(cMdf_finalizeAndSort(open.file.get()));
  std::vector<cMdfBlock_DG_t*> groups = dataGroupsOf(open.file.get());
  ASSERT_EQ(groups.size(), channelGroups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(onlyChannelGroup(groups[i]), channelGroups[i]);
    // The new groups share the comment block of the old one; an equal copy would fail this check.
    EXPECT_EQ(groups[i]->comment.get(), comment);
    auto* data = cMdfBlock_t_to_cMdfBlock_DT_t_mut(groups[i]->data.get());
    ASSERT_NE(data, nullptr);
    // Comparing the whole payload shows that records were neither mixed between groups nor
    // reordered, which the cycle count alone would not reveal.
    std::vector<unsigned char> payload = contentOf(cMdfBlock_DT_getIOInterface(data));
    EXPECT_EQ(std::string(payload.begin(), payload.end()), recordBytes[i]);
  }
}

// The VLSD group sits before its parent group, or no channel refers to it:
// it is found wherever it is listed, or dropped alone.
TEST(Finalize, FindsVlsdGroupsListedFirstAndDropsOnlyOrphans) {
  for (bool orphan : {false, true}) {
    SCOPED_TRACE(orphan ? "orphan" : "listed first");
    OpenFile open = openPath(velquin_test::fixturePath("unsorted_can_fd_vlsd.mf4"));
    ASSERT_TRUE(open.file);
    cMdfBlock_DG_t* unsorted = dataGroupsOf(open.file.get())[0];
    const std::vector<std::string> before = messagesOf(open.file.get());
    const std::vector<uint64_t> vlsdBytes = vlsdRecordBytes(open.file.get());
    ASSERT_EQ(vlsdBytes.size(), 1u);
    cdeq_cMdfBlockP& list = unsorted->channelGroups;
    auto vlsd = std::find_if(list.begin(), list.end(), [](const cMdfBlockRef& handle) {
      return cMdfBlock_CG_isVLSD(cMdfBlock_t_to_cMdfBlock_CG_t(handle.get()));
    });
    ASSERT_NE(vlsd, list.end());
    // The handle is copied before the erase, which invalidates the iterator. The copy keeps the
    // block available for both cases below.
    cMdfBlockRef moved = *vlsd;
    list.erase(vlsd);
    if (orphan) {
      // Append a copy of the group that no channel refers to.
      cMdfBlock_t* copy = cMdfBlock_CG_ctor();
      // The channel that used the VLSD group still links to the original block, which is no longer
      // in the list. The copy has the same record id, so it receives the records although no
      // channel points to it.
      auto* group = cMdfBlock_t_to_cMdfBlock_CG_t_mut(copy);
      const auto* original = cMdfBlock_t_to_cMdfBlock_CG_t(moved.get());
      group->recordId = original->recordId;
      group->flags = original->flags;
      group->vlsd = true;
      // The handle takes over the reference that the constructor created, so the block must not be
      // released separately.
      list.push_front(cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(copy)));
    } else {
      list.push_front(moved);
    }
    // The list was edited by hand, so the map from record ids to channel groups has to be rebuilt
    // before the records are read again.
    cMdfBlock_DG_updateRecordMap(unsorted);
    // The VLSD group is the one entry that gets no data group of its own.
    const size_t fixedGroups = list.size() - 1;

    ASSERT_TRUE(cMdf_finalizeAndSort(open.file.get()));
    EXPECT_EQ(dataGroupsOf(open.file.get()).size(), fixedGroups);
    // The messages are not compared for the orphan, because the values of the VLSD channel are
    // dropped together with the group. What counts is that the remaining groups survive.
    if (orphan) {
      EXPECT_TRUE(signalDataSizes(open.file.get()).empty());
    } else {
      EXPECT_EQ(signalDataSizes(open.file.get()), vlsdBytes);
      EXPECT_EQ(messagesOf(open.file.get()), before);
    }
  }
}

// Without record ids a data group's records are read with its first group of
// fixed-length records, even when a VLSD group with the same record id is
// listed before it: that group must get the records, not the VLSD one.
TEST(Finalize, GivesRecordsWithoutIdsToTheGroupThatReadsThem) {
  OpenFile open = openPath(velquin_test::fixturePath("unsorted_can.mf4"));
  ASSERT_TRUE(open.file);
  cMdfBlock_DG_t* unsorted = dataGroupsOf(open.file.get())[0];
  cMdfBlock_t* vlsd = cMdfBlock_CG_ctor();
  auto* vlsdGroup = cMdfBlock_t_to_cMdfBlock_CG_t_mut(vlsd);
  // The id must be read before the push_front below; afterwards the first group in the list would
  // be the new VLSD group itself.
  vlsdGroup->recordId = onlyChannelGroup(unsorted)->recordId;
  vlsdGroup->vlsd = true;
  unsorted->channelGroups.push_front(cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(vlsd)));
  // The stored bytes do not change, so the id bytes are now read as part of the records and the
  // decoded values are not those the logger meant. That does no harm here, since the same reading
  // is compared before and after finalizing.
  unsorted->recordIdSize = 0;
  cMdfBlock_DG_updateRecordMap(unsorted);
  const std::vector<std::string> before = messagesOf(open.file.get());
  ASSERT_FALSE(before.empty());

  ASSERT_TRUE(cMdf_finalizeAndSort(open.file.get()));
  EXPECT_EQ(messagesOf(open.file.get()), before);
}

// Searches the channels and their nested compositions and returns null if no name matches. The
// stack is taken from its end, so with duplicate names a channel listed later is found first.
cMdfBlock_CN_t* channelNamed(const cMdfBlock_CG_t* group, std::string_view name) {
  std::vector<const cMdfBlockRef*> pending;
  for (const cMdfBlockRef& channel : group->channels) pending.push_back(&channel);
  while (!pending.empty()) {
    auto* channel = cMdfBlock_t_to_cMdfBlock_CN_t_mut(pending.back()->get());
    pending.pop_back();
    if (cMdfBlock_getText(channel->name.get()) == name) return channel;
    for (const cMdfBlockRef& member : channel->composition) pending.push_back(&member);
  }
  return nullptr;
}

// Two channels take their values from one VLSD group (not what loggers
// write, but nothing refuses it): both read the one signal data block
// afterwards. A channel left pointing at the dropped group would lose that
// link in the saved file and read its value offsets as the values.
TEST(Finalize, LinksEveryChannelOfAVlsdGroupToItsSignalData) {
  OpenFile open = openPath(velquin_test::fixturePath("unsorted_can_fd_vlsd.mf4"));
  ASSERT_TRUE(open.file);
  cMdfBlock_DG_t* unsorted = dataGroupsOf(open.file.get())[0];
  const cdeq_cMdfBlockP& list = unsorted->channelGroups;
  auto vlsd = std::find_if(list.begin(), list.end(), [](const cMdfBlockRef& handle) {
    return cMdfBlock_CG_isVLSD(cMdfBlock_t_to_cMdfBlock_CG_t(handle.get()));
  });
  ASSERT_NE(vlsd, list.end());
  cMdfBlock_CN_t* classicBytes =
      channelNamed(cMdfBlock_t_to_cMdfBlock_CG_t(list.front().get()), "CAN_DataFrame.DataBytes");
  ASSERT_NE(classicBytes, nullptr);
  // Makes sure that the first group's channel is not already the one linked to the VLSD group;
  // otherwise the test would cover a single channel.
  ASSERT_NE(classicBytes->data.get(), vlsd->get());
  // The decoded type and the raw type are changed together, so that the channel in memory and the
  // one written to the file agree.
  classicBytes->channelType = cMdfChannelType_VLSD;
  classicBytes->channelTypeRaw = cMdfChannelType_VLSD;
  // Assigning the handle adds a second link to the same VLSD group; the original channel keeps its
  // own.
  classicBytes->data = *vlsd;
  cMdfBlock_DG_updateRecordMap(unsorted);

  ASSERT_TRUE(cMdf_finalizeAndSort(open.file.get()));
  std::vector<const cMdfBlock_t*> values;
  for (cMdfBlock_DG_t* group : dataGroupsOf(open.file.get())) {
    const cMdfBlock_CN_t* bytes = channelNamed(onlyChannelGroup(group), "CAN_DataFrame.DataBytes");
    ASSERT_NE(bytes, nullptr);
    ASSERT_NE(cMdfBlock_t_to_cMdfBlock_SD_t(bytes->data.get()), nullptr);
    values.push_back(bytes->data.get());
  }
  ASSERT_EQ(values.size(), 2u);
  // Equal pointers prove that the block is shared. Two blocks with the same content would fail.
  EXPECT_EQ(values[0], values[1]);

  // The reference is taken after finalizing and not before, because the redirected channel no
  // longer describes the values its records were written with. The reload has to reproduce just
  // this state.
  const std::vector<std::string> finalized = messagesOf(open.file.get());
  OpenFile reloaded = openBytes(saved(open.file.get()));
  ASSERT_TRUE(reloaded.file);
  EXPECT_EQ(messagesOf(reloaded.file.get()), finalized);
}

TEST(RawIterator, NeedsAFile) {
  OpenFile open = openPath(velquin_test::fixturePath("unsorted_can.mf4"));
  ASSERT_TRUE(open.file);
  // Without a file the constructor returns null, even though the data group is valid.
  EXPECT_EQ(cIterator_dgRaw_ctor(nullptr, dataGroupsOf(open.file.get())[0]), nullptr);
  // A data group without a data block has no records.
  cMdfBlockRef group = cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_DG_ctor()));
  // The group is declared before the iterator, so the iterator is destroyed first and never
  // outlives the group it reads. The very first call already has to report the end.
  IteratorPtr records(
      cIterator_dgRaw_ctor(open.file.get(), cMdfBlock_t_to_cMdfBlock_DG_t_mut(group.get())));
  EXPECT_EQ(cIterator_next(records.get()), nullptr);
}

}  // namespace
