#include <gtest/gtest.h>

#include <string>

#include "fixture_expectations.h"

namespace {

using velquin_test::loadExpectation;
using velquin_test::readFixture;

// The C++ suites trust the fixture pipeline (CTest runs the Python writer first and
// passes the directory); a broken hand-over would otherwise look like reader faults.
TEST(FixtureFiles, EveryFileCarriesTheIdentifierItsTruthNames) {
  for (const char* name : {"sorted_can.mf4", "sorted_can_fd_sd.mf4", "lin.mf4", "unsorted_can.mf4",
                           "unsorted_can_fd_vlsd.mf4", "broken_link_cycle.mf4"}) {
    SCOPED_TRACE(name);
    velquin_test::Expectation truth = loadExpectation(name);
    ASSERT_TRUE(truth.loaded);
    std::vector<uint8_t> bytes = readFixture(name);
    ASSERT_GE(bytes.size(), 64u);
    std::string identifier(bytes.begin(), bytes.begin() + 8);
    EXPECT_EQ(identifier, truth.header["identifier"] == "MDF" ? "MDF     " : "UnFinMF ");
  }
}

TEST(FixtureFiles, TruthReadsBackExactly) {
  velquin_test::Expectation truth = loadExpectation("sorted_can.mf4");
  ASSERT_TRUE(truth.opens());
  ASSERT_EQ(truth.groups.size(), 1u);
  ASSERT_EQ(truth.groups[0].size(), 12u);
  const velquin_test::ExpectedRecord& second = truth.groups[0][1];
  EXPECT_EQ(second.type(), 1);
  EXPECT_EQ(second.f("timestamp"), 0.001);
  EXPECT_EQ(second.u("id"), 0x101u);
  EXPECT_EQ(second.bytes("data"), std::vector<uint8_t>({0x02}));
  EXPECT_EQ(truth.number("start_time_ns"), 1600000000000000000ull);
  ASSERT_EQ(truth.metadata.size(), 4u);
  EXPECT_EQ(truth.metadata[1].text("key"), "HDcomment.Device.serial");
  EXPECT_TRUE(truth.metadata[1].flag("ro"));
}

}  // namespace
