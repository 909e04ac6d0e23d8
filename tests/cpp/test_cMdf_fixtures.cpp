// Every file of the project's MDF writer: opens (or not) as its expectation
// says, with its identification, header and metadata, and saves to a file
// that opens again with the same content.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_expectations.h"
#include "stream_helpers.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfMetaData.h"

namespace {

namespace fs = std::filesystem;

// Collects the .mf4 files of the fixture directory. The result is empty when the directory is not
// set or does not exist, which the test turns into a skip.
std::vector<fs::path> fixtures() {
  std::vector<fs::path> found;
  const std::string dir = velquin_test::fixtureDir();
  if (dir.empty() || !fs::is_directory(dir)) return found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".mf4") found.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes runs and their output repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

using velquin_test::Expectation;

// Compares an open file with its expectation. It is used for the fixture and again for the saved
// copy, so both are held to the same values.
void expectContent(const cMdf* file, const Expectation& expected, const std::string& name) {
  SCOPED_TRACE(name);
  const cMdfBlock_ID_t* id = carc_cMdfBlock_to_cMdfBlock_ID_t(file->root);
  const uint16_t stored = static_cast<uint16_t>(expected.number("standard_flags"));
  // Opening is expected to take the bit of value 4 out of the stored flags and keep the others: a
  // stored 5 must read as 1.
  EXPECT_EQ(cMdfBlock_ID_getFinalizationFlags(id), stored & ~4);
  EXPECT_EQ(cMdfBlock_ID_getFinalizationFlagsCustom(id), expected.number("custom_flags"));
  const cMdfBlock_HD_t* hd = carc_cMdfBlock_to_cMdfBlock_HD_t(id->headerBlock.handle());
  EXPECT_EQ(hd->startTimeNs, expected.number("start_time_ns"));
  EXPECT_EQ(hd->timeZoneOffsetMinutes, std::stoi(expected.header.at("tz_offset_min")));
  EXPECT_EQ(hd->daylightSavingOffsetMinutes, std::stoi(expected.header.at("dst_offset_min")));
  // This compares doubles exactly, so the product here must round just as cMdf_getStartTime does.
  EXPECT_EQ(cMdf_getStartTime(file, true),
            static_cast<double>(expected.number("start_time_ns")) * 1e-9);
  EXPECT_EQ(cMdf_getDataGroups(const_cast<cMdf*>(file))->size(), expected.number("data_groups"));
  cMdfMetaDataMap map;
  cMdf_getMetaData(&map, file);
  EXPECT_EQ(map.size(), expected.metadata.size());
  for (const velquin_test::ExpectedRecord& entry : expected.metadata) {
    auto found = map.find(entry.text("key"));
    // A failed ASSERT leaves only this function; the caller carries on and still closes the file.
    ASSERT_NE(found, map.end()) << entry.text("key");
    EXPECT_EQ(found->second.name, entry.text("name"));
    EXPECT_EQ(found->second.value, entry.text("value"));
    EXPECT_EQ(found->second.type, entry.text("type"));
    EXPECT_EQ(found->second.unit, entry.text("unit"));
    EXPECT_EQ(found->second.description, entry.text("description"));
    EXPECT_EQ(found->second.readOnly, entry.flag("ro"));
  }
}

// Opens each fixture, checks it, saves it to memory, then opens and checks the copy.
TEST(WriterFixtures, OpenAsExpectedAndSaveToTheSameContent) {
  const std::vector<fs::path> files = fixtures();
  if (files.empty()) GTEST_SKIP() << "no fixture directory";
  for (const fs::path& path : files) {
    const std::string name = path.filename().string();
    const Expectation expected = velquin_test::loadExpectation(name);
    // A fixture without an expectation is passed over and does not fail the test.
    if (!expected.loaded) continue;
    // Declared before the file is opened, so the stream is released at the end of the round, after
    // cMdf_close.
    test_streams::StreamPtr stream(cIO_file_open(path.c_str(), cIO_file_modeRead));
    ASSERT_TRUE(stream) << name;
    cMdf* file = cMdf_open(stream.get());
    // "any": a damaged file that may open or be refused, as long as it is sound.
    if (expected.header.at("opens") != "any") {
      EXPECT_EQ(file != nullptr, expected.opens()) << name;
    }
    // A refused file has no content to compare, whether the refusal was expected or already
    // reported above.
    if (!file) continue;
    expectContent(file, expected, name);

    auto saved = test_streams::memoryWith({});
    EXPECT_TRUE(cMdf_save(file, saved.get())) << name;
    // Goes back to the start, so that opening does not begin where saving stopped.
    cIO_seek(saved.get(), 0, cIO_seekDirection_start);
    cMdf* again = cMdf_open(saved.get());
    EXPECT_NE(again, nullptr) << name;
    if (again) expectContent(again, expected, name + " (saved)");
    cMdf_close(again);
    cMdf_close(file);
  }
}

}  // namespace
