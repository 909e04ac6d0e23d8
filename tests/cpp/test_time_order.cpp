// The batch merge's order over times in memory: positions into the inputs put
// one after another, equal times in the order of the inputs, each input's own
// order kept, a row without a time sending its input's later rows last.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "velquin/cMdfBatch.h"
#include "velquin/cMdfTimeOrder.h"

namespace {

constexpr int64_t kNone = cMdfBatch_noTime;

std::vector<int64_t> mergedOrder(const std::vector<std::vector<int64_t>>& inputs) {
  std::vector<const int64_t*> times;
  std::vector<size_t> lengths;
  size_t total = 0;
  for (const auto& input : inputs) {
    times.push_back(input.empty() ? nullptr : input.data());
    lengths.push_back(input.size());
    total += input.size();
  }
  std::vector<int64_t> order(total, -1);
  cMdfTimeOrder_merge(times.data(), lengths.data(), inputs.size(), order.data());
  return order;
}

struct OrderCase {
  const char* name;
  std::vector<std::vector<int64_t>> inputs;
  std::vector<int64_t> order;
};

TEST(TimeOrder, MergesAsTheBatchMerge) {
  const std::vector<OrderCase> cases = {
      {"interleaved", {{1, 3, 5}, {2, 4, 6}}, {0, 3, 1, 4, 2, 5}},
      {"ties over three inputs", {{1, 2}, {1, 2}, {1}}, {0, 2, 4, 1, 3}},
      {"an empty input", {{}, {5}, {3}}, {1, 0}},
      {"no time in the middle", {{1, kNone, 2}, {3}}, {0, 3, 1, 2}},
      {"no time at the end", {{1, kNone}, {2, kNone}}, {0, 2, 1, 3}},
      {"an input's own order kept", {{5, 1}, {3}}, {2, 0, 1}},
      {"one input", {{4, 4, 2}}, {0, 1, 2}},
      {"no inputs", {}, {}},
  };
  for (const OrderCase& test : cases) {
    EXPECT_EQ(mergedOrder(test.inputs), test.order) << test.name;
  }
}

// Runs of every length between the inputs' heads, against a stable sort by
// (running latest time, input, place).
TEST(TimeOrder, MatchesAReferenceSortOverRandomInputs) {
  std::mt19937 random(25);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<int64_t>> inputs(1 + random() % 5);
    std::vector<std::tuple<int64_t, size_t, int64_t>> reference;
    int64_t offset = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      int64_t time = 0, latest = INT64_MIN;
      const size_t rows = random() % 40;
      for (size_t row = 0; row < rows; ++row) {
        time += static_cast<int64_t>(random() % 4);
        const bool none = random() % 50 == 0;
        inputs[i].push_back(none ? kNone : time);
        latest = std::max(latest, none ? INT64_MAX : time);
        reference.emplace_back(latest, i, offset + static_cast<int64_t>(row));
      }
      offset += static_cast<int64_t>(rows);
    }
    std::stable_sort(reference.begin(), reference.end());
    std::vector<int64_t> expected;
    for (const auto& row : reference) expected.push_back(std::get<2>(row));
    ASSERT_EQ(mergedOrder(inputs), expected) << "round " << round;
  }
}

}  // namespace
