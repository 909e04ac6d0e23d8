// Links behind a kind's fixed ones (attachment and axis references of a
// channel, a conversion's table, an array's channels, an event's scope, a
// hierarchy's elements): every one survives a save, and a saved file saves
// again to the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdf_image.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cMdfBlock_CA.h"
#include "velquin/cMdfBlock_CC.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CH.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_EV.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_TX.h"

using test_mdf::MdfImage;

namespace {

constexpr uint64_t kDG = 300, kCG = 400, kCN = 600, kCC = 900, kTextA = 1100, kTextB = 1140,
                   kAT = 1200, kEV = 1300, kCH = 1440, kCA = 1540;

// One block of every kind with trailing links, each of them used.
MdfImage fileWithTrailingLinks() {
  MdfImage image;
  image.id().hd({kDG, 0, kCH, kAT, kEV, 0});
  image.dg(kDG, {0, kCG, 0, 0}).cg(kCG, {0, kCN, 0, 0, 0, 0});
  // Eight links, one attachment, the default X triple (group, group, itself).
  image.block(kCN, "##CN", 192, {0, kCA, 0, 0, kCC, 0, 0, 0, kAT, kDG, kCG, kCN});
  image.put<uint16_t>(kCN + 24 + 96 + 22, 1);
  // Two table entries (texts) and two values behind the fields.
  image.block(kCC, "##CC", 112, {0, 0, 0, 0, kTextA, kTextB});
  const uint64_t ccFields = kCC + 24 + 48;
  image.put<uint8_t>(ccFields, 7).put<uint16_t>(ccFields + 4, 2).put<uint16_t>(ccFields + 6, 2);
  image.put<double>(ccFields + 24, 1.0).put<double>(ccFields + 32, 2.0);
  image.text(kTextA, std::string("a\0\0\0\0\0\0\0", 8))
      .text(kTextB, std::string("b\0\0\0\0\0\0\0", 8));
  image.block(kCA, "##CA", 72, {0, kDG, kCG}, std::string("array fields kept as read", 24));
  image.block(kAT, "##AT", 96, {0, 0, 0, 0});
  // One scope, one attachment, the group name.
  image.block(kEV, "##EV", 120, {0, 0, 0, 0, 0, kCG, kAT, kTextA});
  image.put<uint32_t>(kEV + 24 + 64 + 8, 1).put<uint16_t>(kEV + 24 + 64 + 12, 1);
  image.block(kCH, "##CH", 88, {0, 0, 0, 0, kDG, kCG, kCN});
  return image.put<uint32_t>(kCH + 24 + 56, 1);
}

struct Loaded {
  explicit Loaded(test_streams::StreamPtr from) : stream(std::move(from)) {
    root = cMdfBlockRef::adopt(cMdfBlock_loadTree(stream.get()));
  }
  const cMdfBlock_HD_t* hd() const {
    const cMdfBlock_ID_t* id = carc_cMdfBlock_to_cMdfBlock_ID_t(root.handle());
    return id ? carc_cMdfBlock_to_cMdfBlock_HD_t(id->headerBlock.handle()) : nullptr;
  }
  std::vector<unsigned char> save() const {
    test_streams::StreamPtr out = test_streams::memoryWith({});
    cMdfBlockSaveContext context;
    context.stream = out.get();
    EXPECT_EQ(cMdfBlock_save(root.get(), &context, nullptr), 1);
    EXPECT_FALSE(context.failed);
    std::vector<unsigned char> bytes(static_cast<size_t>(cIO_getSize(out.get())));
    cIO_seek(out.get(), 0, cIO_seekDirection_start);
    cIO_read(out.get(), bytes.data(), bytes.size());
    return bytes;
  }
  test_streams::StreamPtr stream;
  cMdfBlockRef root;
};

std::vector<uint64_t> offsets(const std::vector<cMdfBlockReference>& references) {
  std::vector<uint64_t> out;
  for (const cMdfBlockReference& reference : references) out.push_back(reference.offset);
  return out;
}

// Every trailing link leads where it did: references to the blocks now at
// the offsets of the data group, channel group, channel and attachment.
void expectTrailingLinksKept(const Loaded& file) {
  const cMdfBlock_HD_t* hd = file.hd();
  ASSERT_NE(hd, nullptr);
  const auto* dg = carc_cMdfBlock_to_cMdfBlock_DG_t(hd->dataGroups.at(0).handle());
  const auto* cg = carc_cMdfBlock_to_cMdfBlock_CG_t(dg->channelGroups.at(0).handle());
  const auto* cn = carc_cMdfBlock_to_cMdfBlock_CN_t(cg->channels.at(0).handle());
  const uint64_t at = hd->attachments.at(0)->offset;
  EXPECT_EQ(offsets(cn->attachments), std::vector<uint64_t>{at});
  EXPECT_EQ(offsets(cn->defaultX), (std::vector<uint64_t>{dg->offset, cg->offset, cn->offset}));
  EXPECT_EQ(cn->attachmentCount, 1);

  const auto* cc = carc_cMdfBlock_to_cMdfBlock_CC_t(cn->conversion.handle());
  ASSERT_NE(cc, nullptr);
  ASSERT_EQ(cc->references.size(), 2u);
  EXPECT_EQ(cMdfBlock_getText(cc->references[0].get()), "a");
  EXPECT_EQ(cMdfBlock_getText(cc->references[1].get()), "b");
  EXPECT_EQ(cc->values, (std::vector<double>{1.0, 2.0}));

  const auto* ca = carc_cMdfBlock_to_cMdfBlock_CA_t(cn->array.handle());
  ASSERT_NE(ca, nullptr);
  EXPECT_TRUE(cn->composition.empty());
  EXPECT_EQ(offsets(ca->others), (std::vector<uint64_t>{dg->offset, cg->offset}));
  EXPECT_EQ(ca->fields, std::string("array fields kept as read", 24));

  const auto* ev = carc_cMdfBlock_to_cMdfBlock_EV_t(hd->events.at(0).handle());
  EXPECT_EQ(offsets(ev->scope), std::vector<uint64_t>{cg->offset});
  EXPECT_EQ(offsets(ev->attachments), std::vector<uint64_t>{at});
  ASSERT_EQ(ev->groupName.size(), 1u);
  EXPECT_EQ(ev->groupName[0].get(), cc->references[0].get());

  const auto* ch = carc_cMdfBlock_to_cMdfBlock_CH_t(hd->hierarchies.at(0).handle());
  EXPECT_EQ(offsets(ch->elements), (std::vector<uint64_t>{dg->offset, cg->offset, cn->offset}));
}

TEST(TrailingLinks, SurviveASaveAndSaveAgainToTheSameBytes) {
  Loaded original(fileWithTrailingLinks().stream());
  ASSERT_TRUE(original.root);
  expectTrailingLinksKept(original);
  const std::vector<unsigned char> saved = original.save();
  Loaded reloaded(test_streams::memoryWith(saved));
  ASSERT_TRUE(reloaded.root);
  expectTrailingLinksKept(reloaded);
  EXPECT_EQ(reloaded.save(), saved);
}

}  // namespace
