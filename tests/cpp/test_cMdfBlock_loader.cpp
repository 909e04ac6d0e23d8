#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdf_image.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cMdfBlock_FH.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_TX.h"

using test_mdf::LogCapture;
using test_mdf::MdfImage;

namespace {

// Owns a loaded tree for the test's duration.
struct Tree {
  explicit Tree(const MdfImage& image) : stream(image.stream()) {
    root = cMdfBlockRef::adopt(cMdfBlock_loadTree(stream.get()));
  }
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
  image.fh(400, 200, 600, 1).fh(200, 300, 0, 2).fh(300, 0, 600, 3).text(600, std::string("c\0", 2));
  Tree tree(image);
  ASSERT_NE(tree.hd(), nullptr);
  EXPECT_EQ(historyTimes(tree.hd()), (std::vector<uint64_t>{1, 2, 3}));
  const cMdfBlockRef& first = tree.hd()->fileHistories.front();
  const cMdfBlockRef& shared = carc_cMdfBlock_to_cMdfBlock_FH_t(first.handle())->comment;
  EXPECT_EQ(
      shared.get(),
      carc_cMdfBlock_to_cMdfBlock_FH_t(tree.hd()->fileHistories.back().handle())->comment.get());
  EXPECT_EQ(shared.useCount(), 2);
  for (const cMdfBlockRef& member : tree.hd()->fileHistories) EXPECT_EQ(member.useCount(), 1);
  cMdfBlockRef keep = shared;
  tree.hd()->fileHistories.pop_front();
  EXPECT_EQ(keep.useCount(), 2);
  tree.hd()->fileHistories.pop_back();
  EXPECT_EQ(keep.useCount(), 1);
  EXPECT_EQ(cMdfBlock_getText(keep.get()), "c");
}

TEST(BlockLoader, ChildMayLinkForwardIntoItsOwnChain) {
  MdfImage image;
  image.minimal().hd({0, 200, 0, 0, 0, 0});
  image.fh(200, 300, 400, 1).fh(300, 400, 0, 2).fh(400, 0, 0, 3);
  Tree tree(image);
  ASSERT_NE(tree.hd(), nullptr);
  EXPECT_EQ(historyTimes(tree.hd()), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(tree.hd()->fileHistories.back().useCount(), 2);
}

struct RefusedCase {
  const char* name;
  void (*build)(MdfImage&);
  const char* logged;  // the only line expected, or nullptr for none
};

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
       m.minimal().hd({0, 200, 0, 0, 0, 0}).fh(200, 0, 64);
     },
     nullptr},
    {"child links back into chain under load",
     [](MdfImage& m) {
       m.minimal().hd({0, 200, 0, 0, 0, 0}).fh(200, 300, 0).fh(300, 0, 200);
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
     "Unable to load block header for type ##XY"},
    {"link behind the end",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 0, 0, 0, 4096});
     },
     nullptr},
    {"header with event",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 0, 0, 200, 0}).fh(200, 0, 0);
     },
     "Unsupported parameter present in file"},
    {"header with attachment",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 0, 200, 0, 0});
     },
     "Unsupported parameter present in file"},
    {"header with channel hierarchy",
     [](MdfImage& m) {
       m.minimal().hd({0, 0, 200, 0, 0, 0});
     },
     "Unsupported parameter present in file"},
    {"header with five links",
     [](MdfImage& m) {
       m.id().hd({0, 0, 0, 0, 0});
     },
     nullptr},
    {"file history with three links",
     [](MdfImage& m) {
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
       m.minimal().hd({0, 0, 0, 0, 0, 200}).block(200, "##MD", 1ull << 40, {});
     },
     nullptr},
    {"offset 64 holds a text", [](MdfImage& m) { m.id().text(64, std::string("x\0", 2)); },
     nullptr},
    {"offset 0 holds a header",
     [](MdfImage& m) {
       m.hd({0, 0, 0, 0, 0, 0}).block(0, "##HD", 104, {0, 0, 0, 0, 0, 0});
     },
     nullptr},
    {"identifier with zero bytes", [](MdfImage& m) { m.minimal().raw(0, "MDF \0\0\0\0", 8); },
     "Unable to load block header for type MDF "},
    {"lower-case identifier", [](MdfImage& m) { m.minimal().raw(0, "mdf     ", 8); },
     "Unable to load block header for type mdf     "},
    {"empty file", [](MdfImage&) {}, nullptr},
    {"file history chain continues with a text",
     [](MdfImage& m) {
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
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(BlockLoader, HundredsOfThousandsOfSiblingsDoNotExhaustTheStack) {
  constexpr uint64_t kCount = 200000;
  constexpr uint64_t kFirst = 256;
  MdfImage image;
  image.minimal().hd({0, kFirst, 0, 0, 0, 0});
  image.bytes.reserve(kFirst + 56 * kCount);
  for (uint64_t i = 0; i < kCount; ++i) {
    const uint64_t at = kFirst + 56 * i;
    image.fh(at, i + 1 < kCount ? at + 56 : 0, 0, i);
  }
  Tree tree(image);
  ASSERT_NE(tree.hd(), nullptr);
  ASSERT_EQ(tree.hd()->fileHistories.size(), kCount);
  EXPECT_EQ(carc_cMdfBlock_to_cMdfBlock_FH_t(tree.hd()->fileHistories.back().handle())->timeNs,
            kCount - 1);
}

// File histories whose comments are file histories again, `depth` levels.
MdfImage nestedComments(int depth) {
  MdfImage image;
  image.minimal().hd({0, 256, 0, 0, 0, 0});
  for (int i = 0; i < depth; ++i) {
    const uint64_t at = 256 + 56 * static_cast<uint64_t>(i);
    image.fh(at, 0, i + 1 < depth ? at + 56 : 0);
  }
  return image;
}

TEST(BlockLoader, NestingIsBoundedInsteadOfRecursingWithoutEnd) {
  EXPECT_TRUE(Tree(nestedComments(100)).root);
  EXPECT_FALSE(Tree(nestedComments(5000)).root);
}

TEST(BlockLoader, SingleLinksShareALoadedBlock) {
  MdfImage chain;
  chain.fh(100, 200, 0, 1).fh(200, 0, 0, 2);
  auto stream = chain.stream();
  cMdfBlockCache cache;
  cdeq_cMdfBlockP first;
  ASSERT_TRUE(cMdfBlock_loadAt(stream.get(), 100, &cache, &first));
  EXPECT_EQ(first.size(), 2u);
  cMdfBlockRef single = cMdfBlockRef::adopt(cMdfBlock_loadAtSingle(stream.get(), 200, &cache));
  EXPECT_EQ(single.get(), first.back().get());
  EXPECT_EQ(single.useCount(), 2);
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
    cMdfBlockCache cache;
    cdeq_cMdfBlockP first, second;
    ASSERT_TRUE(cMdfBlock_loadAt(stream.get(), 100, &cache, &first));
    EXPECT_FALSE(cMdfBlock_loadAt(stream.get(), secondStart, &cache, &second));
    EXPECT_TRUE(second.empty());
  }
}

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
