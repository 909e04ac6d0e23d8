// The time-ordered merge of every data group's messages: the same messages
// as the per-group walks, in time order, ties in data-group order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "fixture_expectations.h"
#include "velquin/cIO_memoryAlloc.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfMessageMerge.h"

namespace {

// Bit n of the mask selects the record type with value n.
constexpr uint32_t kEveryKind =
    1u << cMdfRecord_type_CAN_DataFrame | 1u << cMdfRecord_type_CAN_RemoteFrame |
    1u << cMdfRecord_type_CAN_ErrorFrame | 1u << cMdfRecord_type_LIN_Frame;

using OpenFile = velquin_test::OpenFixture;

using Message = std::tuple<double, uint32_t, int>;  // time, id, type

// Runs one merge to its end and copies out what the tests compare. A failed constructor is
// reported but does not stop the function: next returns null for a null merge, so the result is
// simply empty.
std::vector<Message> merged(cMdf* file, uint32_t kinds, cMdfMessageMerge_order order) {
  std::vector<Message> messages;
  cMdfMessageMerge* merge = cMdfMessageMerge_ctor(file, kinds, order);
  EXPECT_NE(merge, nullptr);
  cMdfRecord_type type;
  for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge, &type));) {
    // Time and id are read through the can member for LIN and error frames too, which counts on
    // those fields lying in the same place for every kind.
    messages.emplace_back(message->can.timestamp, message->can.id, type);
  }
  EXPECT_EQ(cMdfMessageMerge_next(merge, &type), nullptr);  // the end stays the end
  cMdfMessageMerge_dtor(merge);
  return messages;
}

// Keeps the order of the merge, so a test can state an expected order by ids alone.
std::vector<uint32_t> idsOf(const std::vector<Message>& messages) {
  std::vector<uint32_t> ids;
  for (const Message& message : messages) ids.push_back(std::get<1>(message));
  return ids;
}

class MergedFile : public testing::TestWithParam<const char*> {};

// Content and order are checked apart. Both lists are sorted in full before they are compared, so
// a lost or doubled message shows up whatever order the merge chose.
TEST_P(MergedFile, HoldsEveryMessageOnceInTimeOrder) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  const std::string name = std::string(GetParam()) + ".mf4";
  const velquin_test::Expectation expectation = velquin_test::loadExpectation(name);
  OpenFile file(name);
  ASSERT_NE(file.mdf, nullptr);

  std::vector<Message> expected;
  for (const auto& steps : expectation.groups) {
    for (const auto& step : steps) {
      // Steps of other types carry no bus message, so the merge is expected to leave them out.
      if (step.type() >= 1 && step.type() <= 4) {
        expected.emplace_back(step.f("timestamp"), static_cast<uint32_t>(step.u("id")),
                              step.type());
      }
    }
  }
  std::sort(expected.begin(), expected.end());
  for (cMdfMessageMerge_order order :
       {cMdfMessageMerge_sortInterleaved, cMdfMessageMerge_sortOutOfOrder}) {
    SCOPED_TRACE(order);
    std::vector<Message> messages = merged(file.mdf, kEveryKind, order);
    if (order == cMdfMessageMerge_sortOutOfOrder) {
      // Time order is demanded only of sortOutOfOrder, as sortInterleaved keeps a group's own
      // disorder. The comparison looks at time alone: ties follow data-group order, and comparing
      // whole tuples would wrongly demand ascending ids among them.
      EXPECT_TRUE(std::is_sorted(messages.begin(), messages.end(),
                                 [](const Message& lhs, const Message& rhs) {
                                   return std::get<0>(lhs) < std::get<0>(rhs);
                                 }));
    }
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, expected);
  }
}

// Names are given without .mf4 because they also serve as test name suffixes, where a dot is not
// allowed.
INSTANTIATE_TEST_SUITE_P(Fixtures, MergedFile,
                         testing::Values("sorted_can", "sorted_can_multi", "sorted_can_fd_sd",
                                         "lin", "unsorted_can", "unsorted_can_fd_vlsd",
                                         "unsorted_rid2", "unfinished_two_groups",
                                         "unknown_record_id", "out_of_order_groups", "empty"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST(MessageMerge, SortsAGroupOnlyAsAskedAndBreaksTiesByDataGroup) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  OpenFile file("out_of_order_groups.mf4");
  ASSERT_NE(file.mdf, nullptr);
  // Kept in record order, the first group's 0.9 waits for the second group.
  EXPECT_EQ(idsOf(merged(file.mdf, kEveryKind, cMdfMessageMerge_sortInterleaved)),
            (std::vector<uint32_t>{4, 6, 5, 1, 2, 3, 7}));
  // Sorting inside the group releases 2 and 3 from behind 1: they move up to follow 4, and 1, the
  // latest message, goes from fourth place to last.
  EXPECT_EQ(idsOf(merged(file.mdf, kEveryKind, cMdfMessageMerge_sortOutOfOrder)),
            (std::vector<uint32_t>{4, 2, 3, 7, 6, 5, 1}));
}

// An empty mask is a valid request that yields an empty merge, whereas a null file yields no merge
// at all. Next accepts null for both the merge and the type.
TEST(MessageMerge, SelectsKindsAndRefusesNoFile) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  OpenFile file("sorted_can_multi.mf4");
  ASSERT_NE(file.mdf, nullptr);
  for (const Message& message :
       merged(file.mdf, 1u << cMdfRecord_type_CAN_ErrorFrame, cMdfMessageMerge_sortInterleaved)) {
    EXPECT_EQ(std::get<2>(message), cMdfRecord_type_CAN_ErrorFrame);
  }
  EXPECT_EQ(merged(file.mdf, 0, cMdfMessageMerge_sortInterleaved).size(), 0u);
  EXPECT_EQ(cMdfMessageMerge_ctor(nullptr, kEveryKind, cMdfMessageMerge_sortInterleaved), nullptr);
  EXPECT_EQ(cMdfMessageMerge_next(nullptr, nullptr), nullptr);
}

}  // namespace
