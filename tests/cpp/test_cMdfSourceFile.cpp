// What an open source says about its file as a whole, against the truth
// written beside each fixture: the records of each kind per data group, the
// earliest first message and the header comment's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixture_expectations.h"
#include "velquin/cMdfSource.h"

namespace {

// Opens one fixture and loads the truth written for it. The constructor asserts nothing, so each
// test has to check `opened` before it uses the source.
struct OpenedSource {
  cMdfSource source;
  velquin_test::Expectation truth;
  explicit OpenedSource(const std::string& name)
      : truth(velquin_test::loadExpectation(name)),
        opened(source.open(velquin_test::fixtureStream(name), true)) {}
  // Has to stay below source: members are initialised in declaration order, and this initialiser
  // calls source.open(), which needs a constructed source.
  bool opened;
};

// Types 1 to 4 land in perKind[0] to perKind[3] in the count test; any other type counts as
// undecoded there.
bool isMessageKind(int type) { return type >= 1 && type <= 4; }

class SourceFile : public testing::TestWithParam<const char*> {};

TEST_P(SourceFile, CountsEveryGroupsRecordsByKind) {
  OpenedSource file(std::string(GetParam()) + ".mf4");
  ASSERT_TRUE(file.opened && file.truth.loaded);
  std::vector<cMdfSourceGroupCount> counts;
  ASSERT_EQ(file.source.countRecords(&counts, [] { return false; }), cMdfSourceWalk::done);
  ASSERT_EQ(counts.size(), file.truth.number("data_groups"));
  for (size_t group = 0; group < counts.size(); ++group) {
    cMdfSourceGroupCount expected;
    // A data group for which the truth lists no steps keeps the default counts as its expectation,
    // instead of reading past truth.groups.
    if (group < file.truth.groups.size()) {
      for (const auto& step : file.truth.groups[group]) {
        if (isMessageKind(step.type())) {
          ++expected.perKind[step.type() - 1];
        } else {
          ++expected.undecoded;
        }
      }
    }
    for (int kind = 0; kind < 4; ++kind) {
      EXPECT_EQ(counts[group].perKind[kind], expected.perKind[kind]) << group << " kind " << kind;
    }
    EXPECT_EQ(counts[group].undecoded, expected.undecoded) << group;
  }
}

TEST_P(SourceFile, StopsWhenAskedToAfterAGroup) {
  OpenedSource file(std::string(GetParam()) + ".mf4");
  ASSERT_TRUE(file.opened);
  std::vector<cMdfSourceGroupCount> counts;
  int asked = 0;
  // Answers true to the first question only. A walk that ignored it would hear false from then on
  // and run to its end, so it could not report stopped with a single group counted.
  const cMdfSourceWalk walk = file.source.countRecords(&counts, [&] { return ++asked == 1; });
  ASSERT_EQ(walk, cMdfSourceWalk::stopped);
  EXPECT_EQ(counts.size(), 1u);
}

TEST_P(SourceFile, FindsTheEarliestFirstMessage) {
  OpenedSource file(std::string(GetParam()) + ".mf4");
  ASSERT_TRUE(file.opened);
  double expected = std::numeric_limits<double>::infinity();
  for (const auto& steps : file.truth.groups) {
    // Only the first step of a group counts: a group starting with another type gives no
    // candidate, even when messages follow. First times of 5.0, NaN and 3.0 leave 3.0; no
    // candidate at all leaves infinity.
    if (steps.empty() || !isMessageKind(steps.front().type())) continue;
    const double time = steps.front().f("timestamp");
    if (!std::isnan(time)) expected = std::min(expected, time);
  }
  double earliest = -1.0;
  // Starts as true so that the check below fails unless the call itself clears it.
  bool noMemory = true;
  const bool found = file.source.earliestFirstTime(&earliest, &noMemory);
  EXPECT_FALSE(noMemory);
  ASSERT_EQ(found, !std::isinf(expected));
  if (found) {
    EXPECT_EQ(earliest, expected);
  }
}

TEST_P(SourceFile, GivesTheHeaderCommentsValues) {
  OpenedSource file(std::string(GetParam()) + ".mf4");
  ASSERT_TRUE(file.opened);
  std::vector<std::string> expected, got;
  for (const auto& meta : file.truth.metadata) {
    expected.push_back(meta.text("key") + "|" + meta.text("name") + "|" + meta.text("unit") + "|" +
                       meta.text("type") + "|" + meta.text("value") + "|" + meta.raw("ro"));
  }
  for (const cMdfSourceMetaValue& value : file.source.metaData()) {
    got.push_back(value.path + "|" + value.name + "|" + value.unit + "|" + value.type + "|" +
                  value.value + "|" + (value.readOnly ? "1" : "0"));
  }
  // Sorting both lists makes the order of the values irrelevant, while a missing, extra or
  // repeated value still shows.
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

// Several groups, out of order, unsorted, LIN, records that give no message,
// a header comment with edge cases.
INSTANTIATE_TEST_SUITE_P(Fixtures, SourceFile,
                         testing::Values("sorted_can", "out_of_order_groups", "generic_groups",
                                         "lin", "unsorted_rid2", "unknown_record_id",
                                         "metadata_edge_cases", "unfinished_two_groups"));

}  // namespace
