/*
 * Builds small file images and checks which block trees cMdfBlock_loadTree accepts, how it shares
 * blocks between links and what it logs on refusal. One group of tests inspects loaded trees
 * through use counts and list order; two tables feed damaged structures and wrongly linked kinds
 * to parameterized tests. Further tests load very long and very deep files, where recursion would
 * exhaust the stack, and call the offset-based loaders directly with a shared cache. A refusal is
 * all or nothing: one bad link makes the whole load return an empty handle.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdf_image.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_FH.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_TX.h"

using test_mdf::LogCapture;
using test_mdf::MdfImage;

namespace {

// Owns a loaded tree for the test's duration.
struct Tree {
  // The root is declared behind the stream, so it is released first when the Tree goes away. A
  // refused file leaves the root empty, which hd() reports as null; tests therefore assert on one
  // of the two before they look inside.
  explicit Tree(const MdfImage& image) : stream(image.stream()) {
    root = cMdfBlockRef::adopt(cMdfBlock_loadTree(stream.get()));
  }
  // Mutable, so that a test can remove list members and watch the use counts fall.
  cMdfBlock_HD_t* hd() const {
    const cMdfBlock_ID_t* id = cMdfBlock_t_to_cMdfBlock_ID_t(root.get());
    return id ? cMdfBlock_t_to_cMdfBlock_HD_t_mut(id->headerBlock.get()) : nullptr;
  }
  test_streams::StreamPtr stream;
  cMdfBlockRef root;
};

std::vector<uint64_t> historyTimes(const cMdfBlock_HD_t* hd) {
  std::vector<uint64_t> times;
  for (const cMdfBlockRef& ref : hd->fileHistories) {
    times.push_back(carc_cMdfBlock_to_cMdfBlock_FH_t(ref.handle())->timeNs);
  }
  return times;
}

TEST(BlockLoader, MinimalFileGivesIdentificationHoldingHeader) {
  Tree tree(MdfImage().minimal());
  ASSERT_TRUE(tree.root);
  EXPECT_EQ(tree.root->header.type, cMdfBlockType_ID);
  // The test holds the sole reference: nothing from the load itself may still count.
  EXPECT_EQ(tree.root.useCount(), 1);
  ASSERT_NE(tree.hd(), nullptr);
  EXPECT_EQ(tree.hd()->offset, 64u);
  EXPECT_TRUE(tree.hd()->dataGroups.empty());
  EXPECT_TRUE(tree.hd()->fileHistories.empty());
  EXPECT_FALSE(tree.hd()->comment);
  EXPECT_TRUE(cMdfBlock_HD_getComment(tree.hd()).empty());
}

TEST(BlockLoader, ChainLandsInFileOrderAndSharedChildIsOneObject) {
  MdfImage image;
  // FH1 -> FH2 -> FH3 placed out of order; FH1 and FH3 share one comment.
  image.minimal().hd({0, 400, 0, 0, 0, 0});
  // The arguments are place, next, comment and time. Following the next links gives 400, 200, 300,
  // so times 1, 2, 3 come out in link order although the places are not ascending.
  image.fh(400, 200, 600, 1).fh(200, 300, 0, 2).fh(300, 0, 600, 3).text(600, std::string("c\0", 2));
  Tree tree(image);
  ASSERT_NE(tree.hd(), nullptr);
  EXPECT_EQ(historyTimes(tree.hd()), (std::vector<uint64_t>{1, 2, 3}));
  const cMdfBlockRef& first = tree.hd()->fileHistories.front();
  const cMdfBlockRef& shared = carc_cMdfBlock_to_cMdfBlock_FH_t(first.handle())->comment;
  EXPECT_EQ(
      shared.get(),
      carc_cMdfBlock_to_cMdfBlock_FH_t(tree.hd()->fileHistories.back().handle())->comment.get());
  // One reference from the first history and one from the third.
  EXPECT_EQ(shared.useCount(), 2);
  for (const cMdfBlockRef& member : tree.hd()->fileHistories) EXPECT_EQ(member.useCount(), 1);
  // A copy, not a reference: "shared" refers to a field of the first history and dangles once
  // pop_front has released that. The count runs from 3 with the copy to 2 and then 1 as the two
  // histories go, and the text stays readable through the copy alone.
  cMdfBlockRef keep = shared;
  tree.hd()->fileHistories.pop_front();
  EXPECT_EQ(keep.useCount(), 2);
  tree.hd()->fileHistories.pop_back();
  EXPECT_EQ(keep.useCount(), 1);
  EXPECT_EQ(cMdfBlock_getText(keep.get()), "c");
}

// A channel of the first group keeps its values in the VLSD group behind it
// in the same chain.
TEST(BlockLoader, ChildMayLinkForwardIntoItsOwnChain) {
  MdfImage image;
  image.minimal().hd({200, 0, 0, 0, 0, 0}).dg(200, {0, 300, 0, 0});
  image.cg(300, {400, 500, 0, 0, 0, 0}).cg(400, {0, 0, 0, 0, 0, 0}, 1);
  // The sixth link is the channel's data; it names the group at 400, which the chain from 300
  // reaches as well.
  image.cn(500, {0, 0, 0, 0, 0, 400, 0, 0});
  Tree tree(image);
  ASSERT_NE(tree.hd(), nullptr);
  ASSERT_EQ(tree.hd()->dataGroups.size(), 1u);
  const auto* dg = carc_cMdfBlock_to_cMdfBlock_DG_t(tree.hd()->dataGroups.front().handle());
  ASSERT_EQ(dg->channelGroups.size(), 2u);
  EXPECT_EQ(dg->channelGroups[0]->offset, 300u);
  const cMdfBlockRef& vlsd = dg->channelGroups[1];
  EXPECT_EQ(vlsd->offset, 400u);
  // Held by the chain's list and by the channel's data, so both links ended in one object.
  EXPECT_EQ(vlsd.useCount(), 2);
  const auto* cg = carc_cMdfBlock_to_cMdfBlock_CG_t(dg->channelGroups[0].handle());
  ASSERT_EQ(cg->channels.size(), 1u);
  EXPECT_EQ(carc_cMdfBlock_to_cMdfBlock_CN_t(cg->channels[0].handle())->data.get(), vlsd.get());
}

// The chain walk loads the last member first; the channel's link to the VLSD
// group listed in front loads that one early, and the chain then only lists it.
TEST(BlockLoader, ChildMayLinkBackIntoItsOwnChain) {
  MdfImage image;
  image.minimal().hd({200, 0, 0, 0, 0, 0}).dg(200, {0, 400, 0, 0});
  // The chain runs 400, 300, 600. Channel 500 belongs to group 300 and points back at 400, the
  // head of the chain.
  image.cg(400, {300, 0, 0, 0, 0, 0}, 1)
      .cg(300, {600, 500, 0, 0, 0, 0})
      .cg(600, {0, 0, 0, 0, 0, 0});
  image.cn(500, {0, 0, 0, 0, 0, 400, 0, 0});
  Tree tree(image);
  ASSERT_NE(tree.hd(), nullptr);
  ASSERT_EQ(tree.hd()->dataGroups.size(), 1u);
  const auto* dg = carc_cMdfBlock_to_cMdfBlock_DG_t(tree.hd()->dataGroups.front().handle());
  std::vector<uint64_t> offsets;
  for (const cMdfBlockRef& group : dg->channelGroups) offsets.push_back(group->offset);
  // Loading 400 early must not move it: the list follows the links, not the order in which blocks
  // were loaded.
  EXPECT_EQ(offsets, (std::vector<uint64_t>{400, 300, 600}));
  const cMdfBlockRef& vlsd = dg->channelGroups.front();
  EXPECT_EQ(vlsd.useCount(), 2);
  const auto* parent = carc_cMdfBlock_to_cMdfBlock_CG_t(dg->channelGroups[1].handle());
  ASSERT_EQ(parent->channels.size(), 1u);
  EXPECT_EQ(carc_cMdfBlock_to_cMdfBlock_CN_t(parent->channels[0].handle())->data.get(), vlsd.get());
}

struct RefusedCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*build)(MdfImage&);
  const char* logged;  // the only line expected, or nullptr for none
};

// The six header links are, in order, data groups, file histories, hierarchies, attachments,
// events and comment; the position of a nonzero entry decides which kind is expected there.
// Offsets in the messages are hexadecimal, so 0xc8 is the block at 200.
const RefusedCase kRefused[] = {
    {"chain loops onto itself",
     [](MdfImage& m) {
       m.minimal().hd({0, 200, 0, 0, 0, 0}).fh(200, 200, 0);
     },
     nullptr},
    {"chain loops back",
     [](MdfImage& m) {
       m.minimal().hd({0, 200, 0, 0, 0, 0}).fh(200, 300, 0).fh(300, 200, 0);
     },
     nullptr},
    {"child links to ancestor",
     [](MdfImage& m) {
       // 64 is the header, whose own load is still under way when the history's comment link is
       // followed. The refusal is silent, unlike that of a comment of a wrong kind, which logs an
       // "Unexpected" line.
       m.minimal().hd({0, 200, 0, 0, 0, 0}).fh(200, 0, 64);
     },
     nullptr},
    {"header comment is the header",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 0, 0, 0, 64});
     },
     nullptr},
    {"unknown id behind a link",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 0, 0, 0, 200}).block(200, "##XY", 24, {});
     },
     "Unable to load block header for type ##XY (at offset 0xc8)"},
    {"link behind the end",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 0, 0, 0, 4096});
     },
     nullptr},
    {"header's event chain starts with a file history",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 0, 0, 200, 0}).fh(200, 0, 0);
     },
     nullptr},
    {"header's attachment link behind the end",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 0, 4096, 0, 0});
     },
     nullptr},
    {"header's hierarchy chain starts with a text",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 200, 0, 0, 0}).text(200, std::string("x\0", 2));
     },
     nullptr},
    {"attachment claiming more embedded bytes than it holds",
     [](MdfImage& m) {
       // The block's 96 bytes are 24 of header, 32 of links and 40 of fields, so no room is left
       // for the 9 bytes that field byte 32 announces.
       std::string fields(40, '\0');
       fields[32] = 9;  // embedded size 9, behind it nothing
       m.minimal().hd({0, 0, 0, 200, 0, 0}).block(200, "##AT", 96, {0, 0, 0, 0}, fields);
     },
     nullptr},
    {"event counting more scope links than it has",
     [](MdfImage& m) {
       // Field byte 8 is the low byte of the scope count. One scope link on top of the five fixed
       // ones needs six, and the block has five.
       std::string fields(32, '\0');
       fields[8] = 1;  // one scope link, but only the five fixed ones
       m.minimal().hd({0, 0, 0, 0, 200, 0}).block(200, "##EV", 96, {0, 0, 0, 0, 0}, fields);
     },
     "##EV at offset 0xc8 counts more links than it has"},
    {"hierarchy whose links do not match its elements",
     [](MdfImage& m) {
       // An element takes three links behind the four fixed ones, so a count of 1 calls for seven.
       std::string fields(8, '\0');
       fields[0] = 1;  // one element needs three more links
       m.minimal().hd({0, 0, 200, 0, 0, 0}).block(200, "##CH", 64, {0, 0, 0, 0}, fields);
     },
     "##CH at offset 0xc8 has 4 links for 1 elements"},
    {"channel counting an attachment it has no link for",
     [](MdfImage& m) {
       m.minimal().hd({200, 0, 0, 0, 0, 0}).dg(200, {0, 300, 0, 0}).cg(300, {0, 500, 0, 0, 0, 0});
       // The attachment count sits 22 bytes into the fields, behind the 24-byte header and eight
       // links: 500 + 24 + 64 + 22 = 610. Eight links leave none for the attachment.
       m.cn(500, {0, 0, 0, 0, 0, 0, 0, 0}).put<uint16_t>(500 + 24 + 64 + 22, 1);
     },
     "##CN at offset 0x1f4 has 8 links for 1 attachments"},
    {"channel with two links behind its eight and no attachment",
     [](MdfImage& m) {
       m.minimal().hd({200, 0, 0, 0, 0, 0}).dg(200, {0, 300, 0, 0}).cg(300, {0, 500, 0, 0, 0, 0});
       // Both extra links lead to real blocks, so only the number is wrong: no attachment is
       // counted, and a default X reference takes three links, not two.
       m.block(500, "##CN", 176, {0, 0, 0, 0, 0, 0, 0, 0, 200, 300});
     },
     "##CN at offset 0x1f4 has 10 links for 0 attachments"},
    {"event scope naming a text",
     [](MdfImage& m) {
       std::string fields(32, '\0');
       fields[8] = 1;
       // The text at 300 is linked twice, from the fourth fixed link and from the sixth, which is
       // the scope. The refusal concerns the second use and names the target's offset, 0x12c, not
       // the event's.
       m.minimal()
           .hd({0, 0, 0, 0, 200, 0})
           .block(200, "##EV", 104, {0, 0, 0, 300, 0, 300}, fields)
           .text(300, std::string("x\0", 2));
     },
     "Unexpected ##TX block at offset 0x12c"},
    {"header with five links",
     [](MdfImage& m) {
       // Uses id() instead of minimal() and writes a header one link short of its six.
       m.id().hd({0, 0, 0, 0, 0});
     },
     nullptr},
    {"file history with three links",
     [](MdfImage& m) {
       // The length of 64 fits three links and 16 bytes of fields, so it is the link count alone
       // that differs from a history's two.
       m.minimal().hd({0, 200, 0, 0, 0, 0}).block(200, "##FH", 64, {0, 0, 0});
     },
     nullptr},
    {"text with a link",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 0, 0, 0, 200}).block(200, "##TX", 40, {0});
     },
     nullptr},
    {"text longer than the file",
     [](MdfImage& m) {
       // Claims 2^40 bytes in a file of a few hundred.
       m.minimal().hd({0, 0, 0, 0, 0, 200}).block(200, "##MD", 1ull << 40, {});
     },
     nullptr},
    {"offset 64 holds a text", [](MdfImage& m) { m.id().text(64, std::string("x\0", 2)); },
     nullptr},
    {"offset 0 holds a header",
     [](MdfImage& m) {
       // A well-formed header, but offset 0 has to hold the identification.
       m.hd({0, 0, 0, 0, 0, 0}).block(0, "##HD", 104, {0, 0, 0, 0, 0, 0});
     },
     nullptr},
    {"identifier with zero bytes", [](MdfImage& m) { m.minimal().raw(0, "MDF \0\0\0\0", 8); },
     "Unable to load block header for type MDF  (at offset 0x0)"},
    {"lower-case identifier", [](MdfImage& m) { m.minimal().raw(0, "mdf     ", 8); },
     "Unable to load block header for type mdf      (at offset 0x0)"},
    {"empty file", [](MdfImage&) {}, nullptr},
    {"file history chain continues with a text",
     [](MdfImage& m) {
       // The first member is valid; the kind is checked for later members of a chain too, and one
       // wrong member refuses the file.
       m.minimal().hd({0, 200, 0, 0, 0, 0}).fh(200, 300, 0).text(300, std::string("x\0", 2));
     },
     nullptr},
    {"data group list starts with a file history",
     [](MdfImage& m) {
       m.minimal().hd({200, 0, 0, 0, 0, 0}).fh(200, 0, 0);
     },
     nullptr},
};

class RefusedFile : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFile, LoadsNothingAndLogsOnlyTheRefusal) {
  MdfImage image;
  GetParam().build(image);
  auto stream = image.stream();
  LogCapture log;
  // Kept as the raw handle to check that both of its pointers are null, which also means there is
  // nothing to drop.
  carc_cMdfBlock root = cMdfBlock_loadTree(stream.get());
  EXPECT_EQ(root.get, nullptr);
  EXPECT_EQ(root.use_count, nullptr);
  if (GetParam().logged) {
    EXPECT_EQ(log.lines(), std::vector<std::string>{GetParam().logged});
  } else {
    EXPECT_TRUE(log.lines().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedFile, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           std::string name = info.param.name;
                           // Names must stay distinct after the replacement, since gtest rejects
                           // duplicates: two cases may not differ in punctuation alone.
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A block of every kind at a fixed place. The header links the data group,
// which links its channel group and that group's channel; each case adds the
// links it is about.
enum EveryKindAt : uint64_t {
  // The gaps leave room for each block's size: the channel at 500 takes 160 bytes and ends at 660,
  // before the conversion at 700. Moving a block also changes the hexadecimal offsets in the
  // expected messages.
  kDG = 200,
  kCG = 300,
  kCN = 500,
  kCC = 700,
  kSI = 800,
  kTX = 900,
  kMD = 950,
  kDT = 1000,
  kSD = 1050,
  kFH = 1100,
  kVLSD = 1200,
  kFixedCG = 1400,
  kCN2 = 1600,
  kDG2 = 1800,
  kCC2 = 1900,
  kCN3 = 2000,
  kVLSD2 = 2200
};

MdfImage everyKind() {
  MdfImage m;
  // Only these three hang on the header. The blocks written below stay unreachable, and so unread,
  // until a case links to them.
  m.minimal().hd({kDG, 0, 0, 0, 0, 0}).dg(kDG, {0, kCG, 0, 0}).cg(kCG, {0, kCN, 0, 0, 0, 0});
  m.cn(kCN, {0, 0, 0, 0, 0, 0, 0, 0}).cn(kCN2, {0, 0, 0, 0, 0, 0, 0, 0});
  m.cn(kCN3, {0, 0, 0, 0, 0, 0, 0, 0});
  m.block(kCC, "##CC", 80, {0, 0, 0, 0}).block(kCC2, "##CC", 80, {0, 0, 0, 0});
  m.si(kSI, 0, 0, 0, 2, 2).text(kTX, std::string("x\0", 2));
  m.text(kMD, std::string("<a/>\0", 5), "##MD").block(kDT, "##DT", 24, {});
  m.block(kSD, "##SD", 24, {}).fh(kFH, 0, 0);
  m.cg(kVLSD, {0, 0, 0, 0, 0, 0}, 1).cg(kVLSD2, {0, 0, 0, 0, 0, 0}, 1);
  m.cg(kFixedCG, {0, 0, 0, 0, 0, 0});
  // The second data group already lists the VLSD group at 1200, but it matters only in the case
  // that chains it behind the first; elsewhere that VLSD group can join the first data group's
  // chain without a conflict.
  return m.dg(kDG2, {0, kVLSD, 0, 0});
}

// One link to overwrite: the block's offset, the zero-based position among its links, and the
// offset to store there.
struct Link {
  uint64_t block;
  int index;
  uint64_t target;
};

struct LinkKindCase {
  const char* name;
  std::vector<Link> links;
  const char* logged;  // the refusal, or nullptr for a file that loads
};

// The first row sets links that must all be accepted; most later rows set one of them to a wrong
// kind, after any links needed to reach that block. Names and the source path take ##TX but refuse
// ##MD, while units and comments appear with both. An "Unexpected" message gives the target's
// offset, for example 0x320 for the source at 800.
const LinkKindCase kLinkKinds[] = {
    {"every link to a kind it may lead to",
     {{64, 5, kMD},  {64, 1, kFH},  {kFH, 1, kTX}, {kDG, 2, kDT}, {kDG, 3, kTX}, {kCG, 2, kTX},
      {kCG, 3, kSI}, {kCG, 5, kMD}, {kCN, 2, kTX}, {kCN, 3, kSI}, {kCN, 4, kCC}, {kCN, 5, kSD},
      {kCN, 6, kTX}, {kCN, 7, kMD}, {kCC, 0, kTX}, {kCC, 1, kMD}, {kCC, 2, kTX}, {kCC, 3, kCC2},
      {kSI, 0, kTX}, {kSI, 1, kTX}, {kSI, 2, kMD}},
     nullptr},
    {"values in a VLSD group of the same data group", {{kCG, 0, kVLSD}, {kCN, 5, kVLSD}}, nullptr},
    {"header comment", {{64, 5, kSI}}, "Unexpected ##SI block at offset 0x320"},
    {"file history comment", {{64, 1, kFH}, {kFH, 1, kCC}}, "Unexpected ##CC block at offset 0x2bc"},
    {"data group data", {{kDG, 2, kSD}}, "Unexpected ##SD block at offset 0x41a"},
    {"data group comment", {{kDG, 3, kDT}}, "Unexpected ##DT block at offset 0x3e8"},
    {"channel group name", {{kCG, 2, kMD}}, "Unexpected ##MD block at offset 0x3b6"},
    {"channel group source", {{kCG, 3, kTX}}, "Unexpected ##TX block at offset 0x384"},
    {"channel group comment", {{kCG, 5, kCC}}, "Unexpected ##CC block at offset 0x2bc"},
    {"channel name", {{kCN, 2, kMD}}, "Unexpected ##MD block at offset 0x3b6"},
    {"channel source", {{kCN, 3, kTX}}, "Unexpected ##TX block at offset 0x384"},
    {"channel conversion", {{kCN, 4, kTX}}, "Unexpected ##TX block at offset 0x384"},
    {"channel data", {{kCN, 5, kDT}}, "Unexpected ##DT block at offset 0x3e8"},
    // A maximum-length channel's size channel: not followed, the file loads.
    {"channel data is a channel", {{kCN, 5, kCN2}}, nullptr},
    {"channel unit", {{kCN, 6, kSI}}, "Unexpected ##SI block at offset 0x320"},
    {"channel comment", {{kCN, 7, kCC}}, "Unexpected ##CC block at offset 0x2bc"},
    {"conversion name", {{kCN, 4, kCC}, {kCC, 0, kMD}}, "Unexpected ##MD block at offset 0x3b6"},
    {"conversion unit", {{kCN, 4, kCC}, {kCC, 1, kSI}}, "Unexpected ##SI block at offset 0x320"},
    {"conversion comment", {{kCN, 4, kCC}, {kCC, 2, kDT}}, "Unexpected ##DT block at offset 0x3e8"},
    {"conversion inverse", {{kCN, 4, kCC}, {kCC, 3, kTX}}, "Unexpected ##TX block at offset 0x384"},
    {"source name", {{kCN, 3, kSI}, {kSI, 0, kMD}}, "Unexpected ##MD block at offset 0x3b6"},
    {"source path", {{kCN, 3, kSI}, {kSI, 1, kMD}}, "Unexpected ##MD block at offset 0x3b6"},
    {"source comment", {{kCN, 3, kSI}, {kSI, 2, kCC}}, "Unexpected ##CC block at offset 0x2bc"},
    // Saved through the comment before its chain, the member would be
    // written outside it and the chain cut short.
    {"composition member as a source comment",
     {{kCN, 1, kCN2}, {kCN2, 0, kCN3}, {kCN, 3, kSI}, {kSI, 2, kCN3}},
     "Unexpected ##CN block at offset 0x7d0"},
    {"values in a group that is not VLSD",
     {{kCG, 0, kFixedCG}, {kCN, 5, kFixedCG}},
     "##CN at offset 0x1f4 takes its values from a channel group that is not VLSD"},
    {"values in a VLSD group of another data group",
     {{kDG, 0, kDG2}, {kCN, 5, kVLSD}},
     "##CG at offset 0x4b0: VLSD channel group of another data group"},
    // The save writes VLSD groups first, in list order, and a link to one
    // not yet written is left out: between VLSD groups it would come and go.
    {"values of a VLSD group's channel in a VLSD group",
     {{kCG, 0, kVLSD}, {kVLSD, 0, kVLSD2}, {kVLSD, 1, kCN2}, {kCN2, 5, kVLSD2}},
     "##CG at offset 0x898: VLSD channel group holding values of a channel in a VLSD group"},
};

// gtest finds this by argument lookup, so it must stay in the struct's namespace. Without it a
// failing case would be printed as the raw bytes of the struct.
void PrintTo(const LinkKindCase& c, std::ostream* out) { *out << c.name; }

class LinkKind : public ::testing::TestWithParam<LinkKindCase> {};

TEST_P(LinkKind, LoadsOnlyTheKindsALinkMayLeadTo) {
  MdfImage image = everyKind();
  for (const Link& link : GetParam().links) {
    // Links start behind the 24-byte header, 8 bytes each: {kCN, 5, kVLSD} stores 1200 at 500 + 24
    // + 40 = 564.
    image.put<uint64_t>(link.block + 24 + 8 * static_cast<uint64_t>(link.index), link.target);
  }
  auto stream = image.stream();
  LogCapture log;
  cMdfBlockRef root = cMdfBlockRef::adopt(cMdfBlock_loadTree(stream.get()));
  if (GetParam().logged) {
    EXPECT_FALSE(root);
    EXPECT_EQ(log.lines(), std::vector<std::string>{GetParam().logged});
  } else {
    // No log line is allowed either, so a link that is merely not followed, like channel data
    // naming a channel, must be passed over silently.
    EXPECT_TRUE(root);
    EXPECT_TRUE(log.lines().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkKind, ::testing::ValuesIn(kLinkKinds),
                         [](const ::testing::TestParamInfo<LinkKindCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A load that called itself once per next link would need 200000 nested calls here.
TEST(BlockLoader, HundredsOfThousandsOfSiblingsDoNotExhaustTheStack) {
  constexpr uint64_t kCount = 200000;
  constexpr uint64_t kFirst = 256;
  MdfImage image;
  image.minimal().hd({0, kFirst, 0, 0, 0, 0});
  image.bytes.reserve(kFirst + 56 * kCount);
  for (uint64_t i = 0; i < kCount; ++i) {
    // Histories lie back to back, 56 bytes each: 24 of header, 16 for two links and 16 of fields.
    // The first is at 256, the second at 312, and the last has next link 0. The time is the index,
    // so the last member must read 199999.
    const uint64_t at = kFirst + 56 * i;
    image.fh(at, i + 1 < kCount ? at + 56 : 0, 0, i);
  }
  Tree tree(image);
  ASSERT_NE(tree.hd(), nullptr);
  ASSERT_EQ(tree.hd()->fileHistories.size(), kCount);
  EXPECT_EQ(carc_cMdfBlock_to_cMdfBlock_FH_t(tree.hd()->fileHistories.back().handle())->timeNs,
            kCount - 1);
}

// A channel whose composition holds a channel composed again, `depth` levels.
MdfImage nestedCompositions(int depth) {
  MdfImage image;
  image.minimal().hd({200, 0, 0, 0, 0, 0}).dg(200, {0, 300, 0, 0}).cg(300, {0, 512, 0, 0, 0, 0});
  for (int i = 0; i < depth; ++i) {
    // A channel with eight links takes 160 bytes. For depth 3 the channels lie at 512, 672 and
    // 832, each naming the following one in its composition link, and the last holds 0.
    const uint64_t at = 512 + 160 * static_cast<uint64_t>(i);
    image.cn(at, {0, i + 1 < depth ? at + 160 : 0, 0, 0, 0, 0, 0, 0});
  }
  return image;
}

// Loading, saving and releasing all keep their place on the heap: nesting a
// recursion along the links would overflow the stack with loads, saves and
// releases as deep as the file says.
TEST(BlockLoader, DeepNestingLoadsSavesAndReleasesWithoutRecursion) {
  constexpr int kDepth = 100000;
  std::vector<unsigned char> saved;
  {
    // The inner scope ends the tree's life before the saved copy is loaded, so releasing the deep
    // nesting is exercised here and once more for the reloaded tree.
    Tree tree(nestedCompositions(kDepth));
    ASSERT_TRUE(tree.root);
    test_streams::StreamPtr out = test_streams::memoryWith({});
    cMdfBlockSaveContext context;
    context.stream = out.get();
    ASSERT_EQ(cMdfBlock_save(tree.root.get(), &context, nullptr), 1);
    EXPECT_FALSE(context.failed);
    saved.resize(static_cast<size_t>(cIO_getSize(out.get())));
    // Reading starts at the stream's current position, which the save has moved, so it has to go
    // back to the start first.
    cIO_seek(out.get(), 0, cIO_seekDirection_start);
    cIO_read(out.get(), saved.data(), saved.size());
  }
  MdfImage copy;
  copy.bytes = saved;
  Tree reloaded(copy);
  ASSERT_TRUE(reloaded.root);
  const auto* dg = carc_cMdfBlock_to_cMdfBlock_DG_t(reloaded.hd()->dataGroups.at(0).handle());
  const auto* cg = carc_cMdfBlock_to_cMdfBlock_CG_t(dg->channelGroups.at(0).handle());
  int depth = 0;
  // Starts at the group's channel list and steps into the composition of the first channel until a
  // list is empty; the number of steps is the nesting that survived the save.
  for (const cdeq_cMdfBlockP* level = &cg->channels; !level->empty(); ++depth) {
    level = &carc_cMdfBlock_to_cMdfBlock_CN_t(level->front().handle())->composition;
  }
  EXPECT_EQ(depth, kDepth);
}

TEST(BlockLoader, SingleLinksShareALoadedBlock) {
  MdfImage chain;
  // No identification or header is needed: the offset-based loaders start at whatever block they
  // are told.
  chain.fh(100, 200, 0, 1).fh(200, 0, 0, 2);
  auto stream = chain.stream();
  cMdfBlockCache cache;
  cdeq_cMdfBlockP first;
  ASSERT_TRUE(cMdfBlock_loadAt(stream.get(), 100, &cache, &first));
  EXPECT_EQ(first.size(), 2u);
  cMdfBlockRef single = cMdfBlockRef::adopt(cMdfBlock_loadAtSingle(stream.get(), 200, &cache));
  EXPECT_EQ(single.get(), first.back().get());
  // The list and the single handle make two. The cache is still alive, so its entry does not count
  // as a reference.
  EXPECT_EQ(single.useCount(), 2);
  // No link gives false, as a refusal does, and leaves the blocks already in the list alone.
  EXPECT_FALSE(cMdfBlock_loadAt(stream.get(), cMdfBlock_noLink, &cache, &first));
  EXPECT_EQ(first.size(), 2u);
}

// Two chains running into one block would each hold it, and a save (which
// gives every member the next link of the chain it is written in) would cut
// one of them short; such a file is refused, whether the second chain starts
// at the shared block or reaches it further on.
TEST(BlockLoader, ChainsThatMergeAreRefused) {
  for (uint64_t secondStart : {200, 300}) {
    MdfImage chains;
    chains.fh(100, 200, 0, 1).fh(200, 0, 0, 2).fh(300, 200, 0, 3);
    auto stream = chains.stream();
    // A fresh cache for each start: it is what lets the second call know that the block at 200 is
    // already in a chain.
    cMdfBlockCache cache;
    cdeq_cMdfBlockP first, second;
    ASSERT_TRUE(cMdfBlock_loadAt(stream.get(), 100, &cache, &first));
    EXPECT_FALSE(cMdfBlock_loadAt(stream.get(), secondStart, &cache, &second));
    // Starting at 300, the first member is sound and the merge shows up one link later; even so,
    // nothing may be left in the list.
    EXPECT_TRUE(second.empty());
  }
}

// Swapping the arguments flips the sign, a block equals itself, two nulls are equal, and null
// sorts behind a block.
TEST(BlockCompare, OrdersByIdentityNullAndKind) {
  cMdfBlock_t group{{cMdfBlockType_CG, 104, 6}, nullptr, 0};
  cMdfBlock_t data{{cMdfBlockType_DG, 64, 4}, nullptr, 0};
  EXPECT_EQ(cMdfBlock_cmp(&data, &group), 1);
  EXPECT_EQ(cMdfBlock_cmp(&group, &data), -1);
  EXPECT_EQ(cMdfBlock_cmp(&group, &group), 0);
  EXPECT_EQ(cMdfBlock_cmp(nullptr, nullptr), 0);
  EXPECT_EQ(cMdfBlock_cmp(nullptr, &group), 1);
  EXPECT_EQ(cMdfBlock_cmp(&group, nullptr), -1);
}

}  // namespace
