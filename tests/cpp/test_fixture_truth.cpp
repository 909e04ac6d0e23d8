// Every fixture file of tests/fixtures/make_fixtures.py against its truth: whether it
// opens, its start time and its header-comment metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fixture_expectations.h"
#include "velquin/cIO.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfMetaData.h"

namespace {

using velquin_test::Expectation;
using velquin_test::ExpectedRecord;

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(velquin_test::fixtureDir(), error)) {
    if (entry.path().extension() == ".mf4") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An opened fixture; file is null when the reader refused it.
struct OpenFixture {
  explicit OpenFixture(const std::string& name)
      : stream(cIO_file_open(velquin_test::fixturePath(name).c_str(), cIO_file_modeRead)),
        file(stream ? cMdf_open(stream) : nullptr) {}
  ~OpenFixture() {
    cMdf_close(file);
    if (stream) cIO_close(stream);
  }
  OpenFixture(const OpenFixture&) = delete;
  OpenFixture& operator=(const OpenFixture&) = delete;

  cIO_s* stream;
  cMdf* file;
};

TEST(FixtureTruth, EveryFileOpensOrIsRefusedAsItsTruthSays) {
  std::vector<std::string> names = fixtureNames();
  ASSERT_GT(names.size(), 30u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Expectation truth = velquin_test::loadExpectation(name);
    ASSERT_TRUE(truth.loaded);
    OpenFixture open(name);
    ASSERT_NE(open.stream, nullptr);
    if (truth.header["opens"] == "any") continue;
    EXPECT_EQ(open.file != nullptr, truth.opens());
  }
}

TEST(FixtureTruth, StartTimeAndMetadataMatchTheHeader) {
  for (const std::string& name : fixtureNames()) {
    SCOPED_TRACE(name);
    Expectation truth = velquin_test::loadExpectation(name);
    OpenFixture open(name);
    if (open.file == nullptr) continue;
    EXPECT_EQ(cMdf_getStartTime(open.file, true),
              static_cast<double>(truth.number("start_time_ns")) * 1e-9);
    if (truth.header.count("metadata_entries") == 0) continue;
    cMdfMetaDataMap metadata;
    cMdf_getMetaData(&metadata, open.file);
    ASSERT_EQ(metadata.size(), truth.metadata.size());
    for (const ExpectedRecord& want : truth.metadata) {
      auto found = metadata.find(want.text("key"));
      ASSERT_NE(found, metadata.end()) << want.text("key");
      EXPECT_EQ(found->second.name, want.text("name"));
      EXPECT_EQ(found->second.description, want.text("description"));
      EXPECT_EQ(found->second.unit, want.text("unit"));
      EXPECT_EQ(found->second.type, want.text("type"));
      EXPECT_EQ(found->second.value, want.text("value"));
      EXPECT_EQ(found->second.readOnly, want.flag("ro"));
    }
  }
}

}  // namespace
