/*
 * Checks text, source, header and file history blocks on small MDF images built in memory,
 * comparing loaded fields and the bytes a save writes. Two paths recur: loadOne reads the single
 * block at an offset, while SavedTree loads an image, saves it to a second stream and loads that
 * again. A save takes its place from the context's nextOffset, which moves on with what is
 * written. It answers 1 for done, 0 for a refused save and -1 for a null block or context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdf_image.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cMdfBlock_FH.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_SI.h"
#include "velquin/cMdfBlock_TX.h"

using test_mdf::MdfImage;

namespace {

// The stream and the cache end with this call, so callers see only what the load has already put
// into the block.
cMdfBlockRef loadOne(const MdfImage& image, uint64_t offset) {
  auto stream = image.stream();
  cMdfBlockCache cache;
  return cMdfBlockRef::adopt(cMdfBlock_loadAtSingle(stream.get(), offset, &cache));
}

struct TextCase {
  const char* id;
  std::string section;
  std::string text;
};

TEST(TextBlock, TextEndsAtFirstZeroByte) {
  // The lengths are given because a std::string made from a bare literal stops at its first zero.
  // With 4, the last case keeps a, zero, b, zero, of which only a is text.
  const TextCase cases[] = {
      {"##TX", std::string("Hello\0", 6), "Hello"},
      {"##TX", std::string("Hello\0\0\0", 8), "Hello"},
      {"##MD", std::string("<a/>\0\0\0\0", 8), "<a/>"},
      {"##TX", "", ""},
      {"##TX", "NoZero", "NoZero"},
      {"##TX", std::string("a\0b\0", 4), "a"},
  };
  for (const TextCase& c : cases) {
    cMdfBlockRef block = loadOne(MdfImage().text(8, c.section, c.id), 8);
    ASSERT_TRUE(block) << c.section;
    // A block without links has a 24-byte header, so the 6-byte section of the first case gives
    // 30.
    EXPECT_EQ(block->header.length, 24 + c.section.size());
    EXPECT_EQ(cMdfBlock_getText(block.get()), c.text);
  }
}

TEST(TextBlock, SaveWritesTextZeroAndPaddingAtNextOffset) {
  cMdfBlockRef text = cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_TX_ctor()));
  cMdfBlock_t_to_cMdfBlock_TX_t_mut(text.get())->text = "Hello";
  auto out = test_streams::memoryWith({});
  cMdfBlockSaveContext context;
  context.stream = out.get();
  // Starting far from 0 shows that the place comes from the context. The length is 24 + 5 letters
  // + 1 zero = 30; padding to a multiple of 8 takes 32 bytes, so the next offset is 1032 while the
  // stored length stays 30.
  context.nextOffset = 1000;
  EXPECT_EQ(cMdfBlock_save(text.get(), &context, nullptr), 1);
  EXPECT_EQ(text->offset, 1000u);
  EXPECT_EQ(text->header.length, 30u);
  EXPECT_EQ(context.nextOffset, 1032u);
  const std::vector<unsigned char> all = test_streams::contentOf(out.get());
  ASSERT_EQ(all.size(), 1032u);
  const std::vector<unsigned char> block(all.begin() + 1000, all.end());
  // The id, four zero bytes, then length 30 and link count 0 as 8-byte little-endian numbers, the
  // text, its zero and two padding bytes.
  const std::vector<unsigned char> expected = {'#', '#', 'T', 'X', 0,   0,   0,   0, 30, 0, 0,
                                               0,   0,   0,   0,   0,   0,   0,   0, 0,  0, 0,
                                               0,   0,   'H', 'e', 'l', 'l', 'o', 0, 0,  0};
  EXPECT_EQ(block, expected);
  // Written once per save: a second request writes nothing more.
  EXPECT_EQ(cMdfBlock_save(text.get(), &context, nullptr), 1);
  EXPECT_EQ(context.nextOffset, 1032u);
  EXPECT_EQ(cMdfBlock_save(nullptr, &context, nullptr), -1);
  EXPECT_EQ(cMdfBlock_save(text.get(), nullptr, nullptr), -1);
}

// The getters turn the source and bus bytes into classes, but a save must write the bytes as
// loaded: {5, 1} reads as 6 and 4 and still goes out as 5 and 1.
TEST(SourceInformation, DerivesClassesAndSavesStoredBytes) {
  struct Case {
    uint8_t source, bus;
    int sourceClass, busClass;
  };
  const Case cases[] = {{2, 2, 2, 2}, {2, 3, 2, 3}, {2, 8, 2, 4}, {1, 0, 6, 0}, {5, 1, 6, 4}};
  for (const Case& c : cases) {
    MdfImage image;
    image.si(8, 64, 0, 64, c.source, c.bus, 0x5A).text(64, std::string("CAN1\0\0\0\0", 8));
    cMdfBlockRef block = loadOne(image, 8);
    const cMdfBlock_SI_t* si = carc_cMdfBlock_to_cMdfBlock_SI_t(block.handle());
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(cMdfBlock_SI_getType(si), c.sourceClass);
    EXPECT_EQ(cMdfBlock_SI_getBusType(si), c.busClass);
    EXPECT_EQ(cMdfBlock_SI_getComment(si), "CAN1");
    EXPECT_EQ(si->name.get(), si->comment.get());
    // Name and comment both link to offset 64, so one text object carries a reference from each.
    EXPECT_EQ(si->name.useCount(), 2);

    auto out = test_streams::memoryWith({});
    cMdfBlockSaveContext context;
    context.stream = out.get();
    context.nextOffset = 8;
    ASSERT_EQ(cMdfBlock_save(block.get(), &context, nullptr), 1);
    const std::vector<unsigned char> bytes = test_streams::contentOf(out.get());
    // The block starts at 8 again, and 24 header bytes plus three links of 8 put the source byte
    // 48 behind that. The size is checked first so the reads below stay inside the output.
    ASSERT_GE(bytes.size(), 8u + 51);
    EXPECT_EQ(bytes[8 + 48], c.source);
    EXPECT_EQ(bytes[8 + 49], c.bus);
    EXPECT_EQ(bytes[8 + 50], 0x5A);
  }
  // A null source gives the same 0 as bus byte 0 does, so the bus class cannot tell the two apart.
  EXPECT_EQ(cMdfBlock_SI_getType(nullptr), 0);
  EXPECT_EQ(cMdfBlock_SI_getBusType(nullptr), 0);
}

// A view is the same block seen as its own kind. It is null on a kind mismatch, so callers must
// test the pointer before they read fields.
TEST(KindViews, CheckKindAndTolerateNull) {
  cMdfBlockRef text = cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_TX_ctor()));
  EXPECT_NE(cMdfBlock_t_to_cMdfBlock_TX_t(text.get()), nullptr);
  EXPECT_EQ(cMdfBlock_t_to_cMdfBlock_MD_t(text.get()), nullptr);
  EXPECT_EQ(cMdfBlock_t_to_cMdfBlock_HD_t_mut(text.get()), nullptr);
  EXPECT_EQ(cMdfBlock_t_to_cMdfBlock_TX_t(nullptr), nullptr);
  EXPECT_EQ(carc_cMdfBlock_to_cMdfBlock_TX_t(carc_cMdfBlock{}), nullptr);
  cMdfBlock_TX_t* view = carc_cMdfBlock_to_cMdfBlock_TX_t_mut(text.handle());
  EXPECT_EQ(cMdfBlock_TX_t_to_cMdfBlock_t_mut(view), text.get());
  // A fresh text counts its header alone; the save brings the length up to date.
  EXPECT_EQ(text->header.length, 24u);
  EXPECT_EQ(cMdfBlock_ID_getFinalizationFlags(nullptr), 0);
  EXPECT_EQ(cMdfBlock_ID_getFinalizationFlagsCustom(nullptr), 0);
}

// ID, HD with a metadata comment, two file histories with text comments.
MdfImage richFile(const char* identifier = "UnFinMF ", uint16_t flags = 4, uint16_t custom = 0) {
  MdfImage image;
  image.id(identifier, flags, custom);
  image.raw(8, "4.20\0\0 x", 8);  // zero bytes and blanks are kept
  image.hd({0, 300, 0, 0, 0, 200}, 1600000000000000000ull, 60, 60, 2, 1, 3);
  // The 40 bytes are 34 characters, five written zeros and the literal's own ending zero.
  image.text(200, std::string("<HDcomment><TX>hi</TX></HDcomment>\0\0\0\0\0", 40), "##MD");
  // 300 and 500 are not multiples of 8: the loader follows links to such places, and the save
  // lines the blocks up.
  image.fh(300, 400, 500, 11).fh(400, 0, 500, 22).text(500, std::string("tool\0\0\0\0", 8));
  return image;
}

// Runs one image through load, save and reload. If the first load fails, ok stays false and
// reloaded stays empty, so tests assert these before they read the trees.
struct SavedTree {
  explicit SavedTree(const MdfImage& image)
      : source(image.stream()), out(test_streams::memoryWith({})) {
    root = cMdfBlockRef::adopt(cMdfBlock_loadTree(source.get()));
    if (!root) return;
    cMdfBlockSaveContext context;
    context.stream = out.get();
    ok = cMdfBlock_save(root.get(), &context, nullptr) == 1 && !context.failed;
    // The save has moved the position, so the stream goes back to its start before it is read.
    cIO_seek(out.get(), 0, cIO_seekDirection_start);
    reloaded = cMdfBlockRef::adopt(cMdfBlock_loadTree(out.get()));
  }
  test_streams::StreamPtr source, out;
  cMdfBlockRef root, reloaded;
  bool ok = false;
};

const cMdfBlock_HD_t* headerOf(const cMdfBlockRef& root) {
  const cMdfBlock_ID_t* id = carc_cMdfBlock_to_cMdfBlock_ID_t(root.handle());
  return id ? carc_cMdfBlock_to_cMdfBlock_HD_t(id->headerBlock.handle()) : nullptr;
}

// The header must not be null. richFile numbers its histories 11 and 22, so a swapped or lost
// member shows in the list.
std::vector<uint64_t> historyTimes(const cMdfBlock_HD_t* hd) {
  std::vector<uint64_t> times;
  for (const cMdfBlockRef& ref : hd->fileHistories) {
    times.push_back(carc_cMdfBlock_to_cMdfBlock_FH_t(ref.handle())->timeNs);
  }
  return times;
}

TEST(TreeSave, WritesATreeThatLoadsToTheSameContent) {
  SavedTree tree(richFile());
  ASSERT_TRUE(tree.root);
  ASSERT_TRUE(tree.ok);
  ASSERT_TRUE(tree.reloaded);
  const cMdfBlock_ID_t* before = carc_cMdfBlock_to_cMdfBlock_ID_t(tree.root.handle());
  const cMdfBlock_ID_t* after = carc_cMdfBlock_to_cMdfBlock_ID_t(tree.reloaded.handle());
  EXPECT_EQ(after->formatVersion, std::string("4.20\0\0 x", 8));
  EXPECT_EQ(after->programIdentifier, before->programIdentifier);
  // The number is a field of its own: it stays 410 although the version text was overwritten with
  // 4.20.
  EXPECT_EQ(after->versionNumber, 410);
  EXPECT_EQ(cMdfBlock_ID_getFinalizationFlags(after), 4);

  const cMdfBlock_HD_t* hd = headerOf(tree.reloaded);
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(hd->offset, 64u);
  EXPECT_EQ(hd->startTimeNs, 1600000000000000000ull);
  EXPECT_EQ(hd->timeZoneOffsetMinutes, 60);
  EXPECT_EQ(hd->daylightSavingOffsetMinutes, 60);
  EXPECT_EQ(hd->timeFlags, 2);
  EXPECT_EQ(hd->timeClass, 1);
  EXPECT_EQ(hd->flags, 3);
  EXPECT_EQ(hd->startAngleRad, 1.5);
  EXPECT_EQ(hd->startDistanceM, 2.5);
  // The whole metadata text comes back, markup included, not just the words inside it.
  EXPECT_EQ(cMdfBlock_HD_getComment(hd), "<HDcomment><TX>hi</TX></HDcomment>");
  EXPECT_EQ(cMdfBlock_t_to_cMdfBlock_MD_t(hd->comment.get()) != nullptr, true);

  // Chains keep their order; the shared comment is written once.
  EXPECT_EQ(historyTimes(headerOf(tree.root)), (std::vector<uint64_t>{11, 22}));
  EXPECT_EQ(historyTimes(hd), (std::vector<uint64_t>{11, 22}));
  const cMdfBlockRef& comment =
      carc_cMdfBlock_to_cMdfBlock_FH_t(hd->fileHistories[0].handle())->comment;
  // Had the save written the text once per link, the reload would give two objects here.
  EXPECT_EQ(comment.get(),
            carc_cMdfBlock_to_cMdfBlock_FH_t(hd->fileHistories[1].handle())->comment.get());
  EXPECT_EQ(cMdfBlock_getText(comment.get()), "tool");
  EXPECT_EQ(carc_cMdfBlock_to_cMdfBlock_FH_t(hd->fileHistories[0].handle())->timeZoneOffsetMinutes,
            60);
  // Every block sits on a multiple of 8 and the padding is part of the file.
  EXPECT_EQ(cIO_getSize(tree.out.get()) % 8, 0);
}

// The saved identifier depends on the two flag fields, not on the one loaded: both 0 give MDF,
// either one set gives UnFinMF.
TEST(TreeSave, IdentifierFollowsTheFlags) {
  struct Case {
    const char* loaded;
    uint16_t flags, custom;
    const char* saved;
  };
  const Case cases[] = {{"UnFinMF ", 0, 0, "MDF     "},
                        {"MDF     ", 0, 1, "UnFinMF "},
                        {"UnFinMF ", 4, 0, "UnFinMF "},
                        {"MDF     ", 0, 0, "MDF     "}};
  for (const Case& c : cases) {
    SavedTree tree(richFile(c.loaded, c.flags, c.custom));
    ASSERT_TRUE(tree.ok);
    const std::vector<unsigned char> bytes = test_streams::contentOf(tree.out.get());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), c.saved);
    const cMdfBlock_ID_t* id = carc_cMdfBlock_to_cMdfBlock_ID_t(tree.reloaded.handle());
    EXPECT_EQ(cMdfBlock_ID_getFinalizationFlagsCustom(id), c.custom);
  }
}

// The header has to land at 64, which a start at 8 rules out. The save then sets failed and leaves
// the stream empty instead of half written.
TEST(TreeSave, HeaderMustFollowIdentification) {
  SavedTree tree(richFile());
  ASSERT_TRUE(tree.root);
  auto out = test_streams::memoryWith({});
  cMdfBlockSaveContext context;
  context.stream = out.get();
  context.nextOffset = 8;
  EXPECT_EQ(cMdfBlock_save(tree.root.get(), &context, nullptr), 0);
  EXPECT_TRUE(context.failed);
  EXPECT_EQ(cIO_getSize(out.get()), 0);
}

}  // namespace

namespace {

TEST(HeaderComment, TextOrMetadataBlockElseEmpty) {
  struct Case {
    const char* id;
    std::string expected;
  };
  for (const Case& c : {Case{"##TX", "plain note"}, Case{"##MD", "plain note"}}) {
    MdfImage image;
    // The minimal image already has a header at 64; this one, with a comment link, is written over
    // it.
    image.minimal()
        .hd({0, 0, 0, 0, 0, 200})
        .text(200, std::string("plain note\0\0\0\0\0\0", 16), c.id);
    SavedTree tree(image);
    EXPECT_EQ(cMdfBlock_HD_getComment(headerOf(tree.root)), c.expected) << c.id;
  }
  // A file cannot hold another kind there (it is refused); a tree built in
  // memory can.
  cMdfBlockRef header = cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_HD_ctor()));
  cMdfBlock_HD_t* hd = cMdfBlock_t_to_cMdfBlock_HD_t_mut(header.get());
  ASSERT_NE(hd, nullptr);
  hd->comment = cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_SI_ctor()));
  // Proves the block is there, so the empty result below comes from its kind and not from a
  // missing comment.
  ASSERT_TRUE(hd->comment);
  EXPECT_TRUE(cMdfBlock_HD_getComment(hd).empty());
  EXPECT_TRUE(cMdfBlock_HD_getComment(nullptr).empty());
}

}  // namespace
