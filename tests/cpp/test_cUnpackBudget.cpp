/*
 * Checks how cUnpackBudget grants or refuses requests for unpacked bytes under a size limit, a
 * ratio limit, both or neither. Each case initialises a budget from its limits and source size,
 * feeds it a sequence of takes, then compares the granted total, the limit recorded as exceeded
 * and the text describing it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "velquin/cUnpackBudget.h"

namespace {

// Least allowance the ratio limit gives, however small the source.
constexpr uint64_t kFloor = cUnpackBudget_ratioFloor;

// The limits are given as size, then ratio, and 0 switches one off. A negative sourceSize means
// unknown.
struct BudgetCase {
  const char* name;
  cUnpackLimits limits;
  int64_t sourceSize;
  std::vector<uint64_t> takes;
  size_t refusedAt;  // index of the first take refused; takes.size(): none
  cUnpackLimit exceeded;
  const char* described;
};

class Budget : public ::testing::TestWithParam<BudgetCase> {};

// Takes are granted up to the allowance exactly; the one that would pass it
// is refused whole, says which limit, and every later take is refused too.
TEST_P(Budget, GrantsUpToTheAllowanceAndNamesTheLimit) {
  const BudgetCase c = GetParam();
  cUnpackBudget budget;
  cUnpackBudget_init(&budget, c.limits, c.sourceSize);
  // Sums the granted takes alone, so a refused take that was partly booked would show up as a
  // difference to budget.unpacked.
  uint64_t granted = 0;
  for (size_t i = 0; i < c.takes.size(); ++i) {
    const bool taken = cUnpackBudget_take(&budget, c.takes[i]);
    EXPECT_EQ(taken, i < c.refusedAt) << c.name << " take " << i;
    if (taken) granted += c.takes[i];
  }
  EXPECT_EQ(budget.unpacked, granted) << c.name;
  EXPECT_EQ(budget.exceeded, c.exceeded) << c.name;
  // The longest text in the table, with two numbers of 20 and 19 digits, has 82 characters and
  // fits with its terminator.
  char text[160];
  EXPECT_EQ(std::string(cUnpackBudget_describe(&budget, text, sizeof text)), c.described) << c.name;
}

// Worked limits: 600 + 400 meets 1000 exactly, so the next byte is refused. A source of 10 bytes
// at 100:1 would allow 1000, so the floor applies instead. UINT64_MAX times INT64_MAX must
// saturate and not wrap to a small allowance. In the last case 50 would fit into 100, but the
// refused 101 before it has closed the budget.
INSTANTIATE_TEST_SUITE_P(
    Limits, Budget,
    ::testing::Values(
        BudgetCase{"size exactly",
                   {1000, 0},
                   10,
                   {600, 400, 1},
                   2,
                   cUnpackLimit_size,
                   "unpacked size limit of 1000 bytes"},
        BudgetCase{"ratio above the floor",
                   {0, 100},
                   int64_t{1} << 20,
                   {100 << 20, 1},
                   1,
                   cUnpackLimit_ratio,
                   "expansion limit of 100:1 on a source of 1048576 bytes"},
        BudgetCase{"small source gets the floor",
                   {0, 100},
                   10,
                   {kFloor, 1},
                   1,
                   cUnpackLimit_ratio,
                   "expansion limit of 100:1 on a source of 10 bytes"},
        BudgetCase{"the tighter limit binds",
                   {kFloor / 2, 100},
                   10,
                   {kFloor / 2, 1},
                   1,
                   cUnpackLimit_size,
                   "unpacked size limit of 8388608 bytes"},
        BudgetCase{"unknown source size: no ratio",
                   {0, 100},
                   -1,
                   {kFloor, kFloor},
                   2,
                   cUnpackLimit_none,
                   ""},
        BudgetCase{"no limits at all", {0, 0}, 1, {UINT64_MAX - 1, 1}, 2, cUnpackLimit_none, ""},
        BudgetCase{"ratio times size saturates",
                   {0, UINT64_MAX},
                   INT64_MAX,
                   {UINT64_MAX, 1},
                   1,
                   cUnpackLimit_ratio,
                   "expansion limit of 18446744073709551615:1 on a source of "
                   "9223372036854775807 bytes"},
        BudgetCase{"a refused take stays refused",
                   {100, 0},
                   1,
                   {101, 50, 60},
                   0,
                   cUnpackLimit_size,
                   "unpacked size limit of 100 bytes"}));

}  // namespace
