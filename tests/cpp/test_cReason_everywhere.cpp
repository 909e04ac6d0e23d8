// Nothing is refused silently: every file the reader refuses, whole or cut
// anywhere or with any link bent, leaves a reason that names its cause (not
// only the catch-all of the file open).

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture_expectations.h"
#include "mdf_block_bytes.h"
#include "mdf_image.h"
#include "stream_helpers.h"
#include "velquin/cMdf.h"
#include "velquin/cReason.h"

namespace {

const char kCatchAll[] = "the block tree could not be loaded";

std::vector<std::string> fixtureFiles() {
  std::vector<std::string> names;
  DIR* dir = opendir(velquin_test::fixtureDir().c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mf4") == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Empty when the bytes open or are refused with a specific reason.
std::string silentRefusal(const std::vector<unsigned char>& bytes) {
  test_streams::StreamPtr stream = test_streams::memoryWith(bytes);
  cMdf* file = cMdf_open(stream.get());
  if (file) {
    cMdf_close(file);
    return cReason_getCode() == cReasonCode_none ? "" : "opened with a reason left";
  }
  const std::string text = cReason_getText();
  if (cReason_getCode() == cReasonCode_none || text.empty()) return "no reason";
  if (text == kCatchAll) return "only the catch-all reason";
  if (text.find(": could not be read") != std::string::npos) return "unspecific: " + text;
  return "";
}

TEST(ReasonEverywhere, FixturesWholeCutAndWithBentLinks) {
  const std::vector<std::string> names = fixtureFiles();
  ASSERT_FALSE(names.empty()) << "no fixtures in " << velquin_test::fixtureDir();
  for (const std::string& name : names) {
    const std::vector<uint8_t> raw = velquin_test::readFixture(name);
    const std::vector<unsigned char> whole(raw.begin(), raw.end());
    EXPECT_EQ(silentRefusal(whole), "") << name;
    // Every cut inside the first blocks, then coarser.
    for (size_t cut = 0; cut < whole.size(); cut += cut < 512 ? 3 : 61) {
      const std::vector<unsigned char> prefix(whole.begin(), whole.begin() + cut);
      EXPECT_EQ(silentRefusal(prefix), "") << name << " cut at " << cut;
    }
    // Each 8-byte aligned word, pointed at the middle of the file and past its end.
    for (size_t at = 64; at + 8 <= whole.size() && at < 2048; at += 8) {
      for (uint64_t target : {static_cast<uint64_t>(whole.size() / 2 + 3), uint64_t{1} << 40}) {
        std::vector<unsigned char> bent = whole;
        for (int i = 0; i < 8; ++i) bent[at + i] = static_cast<unsigned char>(target >> (8 * i));
        EXPECT_EQ(silentRefusal(bent), "") << name << " word at " << at << " -> " << target;
      }
    }
  }
}

// Blocks as found by their headers: "##" at an 8-byte boundary and a length
// that holds the links and ends inside the file.
struct BlockAt {
  size_t at;
  uint64_t length;
  uint64_t links;
};

uint64_t wordAt(const std::vector<unsigned char>& bytes, size_t at) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

void setWord(std::vector<unsigned char>* bytes, size_t at, uint64_t value) {
  std::memcpy(bytes->data() + at, &value, 8);
}

std::vector<BlockAt> blocksIn(const std::vector<unsigned char>& bytes) {
  std::vector<BlockAt> blocks;
  for (size_t at = 64; at + 24 <= bytes.size(); at += 8) {
    if (bytes[at] != '#' || bytes[at + 1] != '#') continue;
    const uint64_t length = wordAt(bytes, at + 8), links = wordAt(bytes, at + 16);
    if (links < (1u << 16) && length >= 24 + 8 * links && length <= bytes.size() - at) {
      blocks.push_back({at, length, links});
    }
  }
  return blocks;
}

// One field of one block rewritten. `other` is the block behind it in the
// file (or the first one), `before` the block in front of it (or the last):
// links aimed there make chains merge, children own their parents and links
// land inside other kinds.
struct Mutation {
  const char* name;
  enum Field { length, linkCount, eachLink } field;
  uint64_t (*value)(const BlockAt& block, const BlockAt& other, const BlockAt& before,
                    uint64_t size);
};

const Mutation kMutations[] = {
    {"length 0", Mutation::length,
     [](const BlockAt&, const BlockAt&, const BlockAt&, uint64_t) { return uint64_t{0}; }},
    {"length of a bare header", Mutation::length,
     [](const BlockAt&, const BlockAt&, const BlockAt&, uint64_t) { return uint64_t{24}; }},
    {"one word shorter", Mutation::length,
     [](const BlockAt& b, const BlockAt&, const BlockAt&, uint64_t) { return b.length - 8; }},
    {"one word longer", Mutation::length,
     [](const BlockAt& b, const BlockAt&, const BlockAt&, uint64_t) { return b.length + 8; }},
    {"up to the end of the file", Mutation::length,
     [](const BlockAt& b, const BlockAt&, const BlockAt&, uint64_t size) { return size - b.at; }},
    {"length 2^62", Mutation::length,
     [](const BlockAt&, const BlockAt&, const BlockAt&, uint64_t) { return uint64_t{1} << 62; }},
    {"length of all ones", Mutation::length,
     [](const BlockAt&, const BlockAt&, const BlockAt&, uint64_t) { return ~uint64_t{0}; }},
    {"no links", Mutation::linkCount,
     [](const BlockAt&, const BlockAt&, const BlockAt&, uint64_t) { return uint64_t{0}; }},
    {"one link less", Mutation::linkCount,
     [](const BlockAt& b, const BlockAt&, const BlockAt&, uint64_t) { return b.links - 1; }},
    {"one link more", Mutation::linkCount,
     [](const BlockAt& b, const BlockAt&, const BlockAt&, uint64_t) { return b.links + 1; }},
    {"2^60 links", Mutation::linkCount,
     [](const BlockAt&, const BlockAt&, const BlockAt&, uint64_t) { return uint64_t{1} << 60; }},
    {"link to itself", Mutation::eachLink,
     [](const BlockAt& b, const BlockAt&, const BlockAt&, uint64_t) { return uint64_t{b.at}; }},
    {"link to the header block", Mutation::eachLink,
     [](const BlockAt&, const BlockAt&, const BlockAt&, uint64_t) { return uint64_t{64}; }},
    {"link to the block behind", Mutation::eachLink,
     [](const BlockAt&, const BlockAt& o, const BlockAt&, uint64_t) { return uint64_t{o.at}; }},
    {"link to the block in front", Mutation::eachLink,
     [](const BlockAt&, const BlockAt&, const BlockAt& p, uint64_t) { return uint64_t{p.at}; }},
    {"link into the block behind", Mutation::eachLink,
     [](const BlockAt&, const BlockAt& o, const BlockAt&, uint64_t) { return o.at + 8; }},
    {"link to the end of the file", Mutation::eachLink,
     [](const BlockAt&, const BlockAt&, const BlockAt&, uint64_t size) { return size; }},
    {"link to 2^63", Mutation::eachLink,
     [](const BlockAt&, const BlockAt&, const BlockAt&, uint64_t) { return uint64_t{1} << 63; }},
};

// Links beyond these are attachment, scope or table links of the same roles.
constexpr uint64_t kLinksBent = 10;

// The record storage kinds, which the fixtures do not hold: a data group
// whose records lie behind a list header, in a chain of two lists holding a
// plain and a compressed block.
std::vector<unsigned char> storageFile() {
  using test_blocks::BlockBytes;
  const std::string records(64, '\x11'), more(40, '\x22');
  test_mdf::MdfImage image;
  image.id().hd({200, 0, 0, 0, 0, 0}).dg(200, {0, 300, 416, 0}).cg(300, {0, 0, 0, 0, 0, 0});
  image.put<uint64_t>(300 + 80, 13).put<uint32_t>(300 + 96, 8);  // 13 records of 8 bytes
  auto place = [&image](uint64_t at, const std::string& block) {
    image.raw(at, block.data(), block.size());
  };
  place(416, BlockBytes("##HL", {500}).u16(1).u8(0).zeros(5).finish());
  place(500, BlockBytes("##DL", {600, 700}).u8(0).zeros(3).u32(1).u64(0).finish());
  place(600, BlockBytes("##DL", {0, 800}).u8(1).zeros(3).u32(1).u64(more.size()).finish());
  place(700, BlockBytes("##DT", {}).raw(records).finish());
  const std::string packed = test_blocks::deflated(more);
  place(800, BlockBytes("##DZ", {})
                 .raw("DT")
                 .u8(0)
                 .u8(0)
                 .u32(0)
                 .u64(more.size())
                 .u64(packed.size())
                 .raw(packed)
                 .finish());
  return image.bytes;
}

// Every refusal of a damaged file names its cause: each header field and
// link of every block of a few files of every kind bent as the table says.
TEST(ReasonEverywhere, EveryBlockWithItsLengthLinkCountAndLinksBent) {
  std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
  for (const char* name :
       {"extras_events.mf4", "extras_hierarchy.mf4", "extras_attachments.mf4",
        "extras_text_table.mf4", "extras_channel_array.mf4", "extras_sample_reduction.mf4",
        "extras_channel_links.mf4", "unsorted_vlsd_groups_first.mf4", "sorted_can_fd_sd.mf4",
        "layouts_no_source.mf4"}) {
    const std::vector<uint8_t> raw = velquin_test::readFixture(name);
    ASSERT_FALSE(raw.empty()) << name;
    files.emplace_back(name, std::vector<unsigned char>(raw.begin(), raw.end()));
  }
  files.emplace_back("storage", storageFile());
  for (const auto& [name, whole] : files) {
    ASSERT_EQ(silentRefusal(whole), "") << name;
    const std::vector<BlockAt> blocks = blocksIn(whole);
    ASSERT_GT(blocks.size(), 4u) << name;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const BlockAt& block = blocks[i];
      const BlockAt& other = blocks[(i + 1) % blocks.size()];
      const BlockAt& before = blocks[(i + blocks.size() - 1) % blocks.size()];
      for (const Mutation& mutation : kMutations) {
        const uint64_t value = mutation.value(block, other, before, whole.size());
        std::vector<size_t> fields;
        if (mutation.field == Mutation::length) fields = {block.at + 8};
        if (mutation.field == Mutation::linkCount) fields = {block.at + 16};
        for (uint64_t link = 0;
             mutation.field == Mutation::eachLink && link < block.links && link < kLinksBent;
             ++link) {
          fields.push_back(block.at + 24 + 8 * link);
        }
        for (size_t field : fields) {
          std::vector<unsigned char> bent = whole;
          setWord(&bent, field, value);
          EXPECT_EQ(silentRefusal(bent), "") << name << ": block at " << block.at << ", "
                                             << mutation.name << " (word at " << field << ")";
        }
      }
    }
  }
}

}  // namespace
