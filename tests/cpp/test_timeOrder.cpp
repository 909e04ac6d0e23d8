// The time order of a table's rows collected run by run (one run per data
// group): what a stable sort by time of all rows gives, NaN last, earlier
// runs first on equal times; nothing when the rows are in order already.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "velquin/cMdfTimeOrder.h"

namespace {

struct Case {
  const char* name;
  std::vector<double> times;
  std::vector<size_t> runStarts;
  std::vector<size_t> order;  // empty: in order as they are
};

std::vector<size_t> orderOf(const Case& c) {
  return velquin::table::timeOrder(c.times.size(), c.runStarts,
                                   [&c](size_t row) { return c.times[row]; });
}

TEST(TimeOrder, RowsComeInTimeOrderRunsFirstOnTies) {
  const double nan = NAN;
  const Case cases[] = {
      {"no rows", {}, {}, {}},
      {"in order, across runs", {0.1, 0.2, 0.2, 0.5}, {0, 2}, {}},
      {"NaN after the rest", {0.1, 0.2, nan, nan}, {0}, {}},
      {"one run out of order, ties stay", {0.3, 0.1, 0.3, 0.1}, {0}, {1, 3, 0, 2}},
      {"two runs interleave, the first wins ties",
       {0.1, 0.3, 0.5, 0.1, 0.3, 0.4},
       {0, 3},
       {0, 3, 1, 4, 5, 2}},
      {"NaN in the middle goes last, in run order",
       {nan, 0.2, 0.1, nan, 0.05},
       {0, 3},
       {4, 2, 1, 0, 3}},
      {"three runs, one empty, runs not given from 0",
       {0.4, 0.2, 0.3, 0.1},
       {1, 1, 3},
       {3, 1, 2, 0}},
      {"runs beyond the rows are ignored", {0.2, 0.1}, {0, 5, 9}, {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(orderOf(c), c.order) << c.name;
}

}  // namespace
