/*
 * Builds 24-byte block headers in memory and checks how cMdfBlockHeader_load classifies them, what
 * it logs and where it leaves the stream. A table drives the load cases through one parameterized
 * test; separate tests cover a truncated stream, the bytes cMdfBlockHeader_save writes and the
 * data size. An identification block is the exception both ways: loading reports fixed values for
 * it and saving writes nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mdf_image.h"
#include "velquin/cMdfBlockHeader.h"
#include "velquin/cMdfBlock_TX.h"

using test_mdf::LogCapture;
using test_mdf::MdfImage;

namespace {

struct HeaderFree {
  void operator()(cMdfBlockHeader* header) const { cMdfBlockHeader_dtor(header); }
};
using HeaderPtr = std::unique_ptr<cMdfBlockHeader, HeaderFree>;

struct HeaderCase {
  const char* name;
  // Given an explicit length of 8 where it holds zeros, since a plain literal would end at the
  // first one.
  std::string first8;  // id and reserved bytes, or the file identifier
  uint64_t length;
  uint64_t links;
  cMdfBlockType_t type;  // none: refused
  uint64_t length_read;
  uint64_t links_read;
  int64_t position_after;
  const char* logged;  // nullptr: nothing logged
};

// Refusals turn on exact sizes: six links need 24 + 8 * 6 = 72 bytes, so 71 fails. The link count
// UINT64_MAX / 4 tests wrap-around: times 8 plus 24 it comes to 16 in 64 bits, which would pass a
// plain comparison with 104.
const HeaderCase kCases[] = {
    {"header", std::string("##HD\0\0\0\0", 8), 104, 6, cMdfBlockType_HD, 104, 6, 24, nullptr},
    {"channel", std::string("##CN\0\0\0\0", 8), 160, 8, cMdfBlockType_CN, 160, 8, 24, nullptr},
    {"text", std::string("##TX\0\0\0\0", 8), 30, 0, cMdfBlockType_TX, 30, 0, 24, nullptr},
    {"source", std::string("##SI\0\0\0\0", 8), 56, 3, cMdfBlockType_SI, 56, 3, 24, nullptr},
    {"finalized", "MDF     ", 7, 7, cMdfBlockType_ID, 64, 0, 0, nullptr},
    {"unfinished", "UnFinMF ", 7, 7, cMdfBlockType_ID, 64, 0, 0, nullptr},
    {"MDF without blanks", "MDFxyzuv", 64, 0, cMdfBlockType_none, 0, 0, 0,
     "Unable to load block header for type MDFxyzuv (at offset 0x0)"},
    {"unknown kind", std::string("##XY\0\0\0\0", 8), 64, 0, cMdfBlockType_none, 0, 0, 0,
     "Unable to load block header for type ##XY (at offset 0x0)"},
    {"length below links", std::string("##CG\0\0\0\0", 8), 24 + 8 * 6 - 1, 6, cMdfBlockType_none, 0,
     0, 0, nullptr},
    // Holds its links but not the fields of its kind.
    {"file history shorter than its fields", std::string("##FH\0\0\0\0", 8), 54, 2,
     cMdfBlockType_none, 0, 0, 0, nullptr},
    {"overflowing link count", std::string("##CG\0\0\0\0", 8), 104, UINT64_MAX / 4,
     cMdfBlockType_none, 0, 0, 0, nullptr},
};

class HeaderLoad : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLoad, ClassifiesAndPositions) {
  const HeaderCase& c = GetParam();
  MdfImage image;
  // In the two identification rows the sevens written here must be ignored: the load reports 64
  // and 0 and leaves the position at 0.
  image.raw(0, c.first8.data(), 8).put<uint64_t>(8, c.length).put<uint64_t>(16, c.links);
  image.put<uint64_t>(24, 0);  // something behind the header
  auto stream = image.stream();
  LogCapture log;
  HeaderPtr header(cMdfBlockHeader_load(stream.get()));
  if (c.type == cMdfBlockType_none) {
    EXPECT_EQ(header, nullptr);
  } else {
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->type, c.type);
    EXPECT_EQ(header->length, c.length_read);
    EXPECT_EQ(header->linkCount, c.links_read);
    EXPECT_EQ(cIO_tell(stream.get()), c.position_after);
  }
  if (c.logged) {
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged});
  } else {
    EXPECT_TRUE(log.lines().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderLoad, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) {
                           std::string name = info.param.name;
                           // gtest accepts only letters, digits and underscores here; the cast
                           // keeps isalnum defined for negative char values.
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(HeaderLoad, ShortStreamYieldsNullSilently) {
  MdfImage image;
  // The link count gets 4 of its 8 bytes, so the stream ends inside the header.
  image.raw(0, "##HD", 4).put<uint64_t>(8, 104).put<uint32_t>(16, 6);  // 20 bytes
  auto stream = image.stream();
  LogCapture log;
  EXPECT_EQ(cMdfBlockHeader_load(stream.get()), nullptr);
  EXPECT_EQ(cMdfBlockHeader_load(nullptr), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(HeaderSave, WritesIdLengthAndLinkCountButNothingForIdentification) {
  cMdfBlock_t* text = cMdfBlock_TX_ctor();
  text->header.length = 37;
  auto out = test_streams::memoryWith({});
  cMdfBlockHeader_save(text, out.get());
  const std::vector<unsigned char> expected = {'#', '#', 'T', 'X', 0, 0, 0, 0, 37, 0, 0, 0,
                                               0,   0,   0,   0,   0, 0, 0, 0, 0,  0, 0, 0};
  EXPECT_EQ(test_streams::contentOf(out.get()), expected);

  cMdfBlock_t identification{{cMdfBlockType_ID, 64, 0}, nullptr, 0};
  auto empty = test_streams::memoryWith({});
  cMdfBlockHeader_save(&identification, empty.get());
  // Shares the stream with the call before, so one size check covers both.
  cMdfBlockHeader_save(nullptr, empty.get());
  EXPECT_EQ(cIO_getSize(empty.get()), 0);
  // The raw pointer gets its owner here; dropping that frees the block.
  carc_cMdfBlock owner = carc_cMdfBlock_from_ptr(text);
  carc_cMdfBlock_drop(&owner);
}

// Length minus 24 minus 8 per link: 104 - 24 - 48 = 32, and 24 - 24 - 0 = 0.
TEST(HeaderDataSize, IsLengthBehindHeaderAndLinks) {
  const cMdfBlockHeader group{cMdfBlockType_CG, 104, 6};
  const cMdfBlockHeader data{cMdfBlockType_DT, 24, 0};
  EXPECT_EQ(cMdfBlockHeader_getDataSize(&group), 32u);
  EXPECT_EQ(cMdfBlockHeader_getDataSize(&data), 0u);
}

}  // namespace
