/*
 * Checks what a conversion rule makes of a raw value and who owns the data behind it. A rule pairs
 * a function table with a payload: identity has no payload, while linear and table rules each hold
 * their own. The tests build a rule, convert through it and drop it, as a rule with a payload has
 * to be dropped by its holder. Clones and source tables are changed or dropped in between to show
 * that nothing is shared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "velquin/cMdfConversionRule.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares bits because == would call NaN different from itself and -0.0 equal to 0.0, and both
// cases matter here.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

cMdfConversionRule_valueTable dlcTable() { return {{9, 12}, {10, 16}, {15, 64}, {0.0, 100}}; }

struct ConvertCase {
  const char* name;
  double raw;
  double expected;
};

TEST(CMdfConversionRule, IdentityPassesValuesThrough) {
  cMdfConversionRule identity = cMdfConversionRule_default();
  cMdfConversionRule zeroed{};  // as a decode rule leaves it before a conversion is set
  for (double raw : {0.0, -0.0, 1.5, -7e300, kNaN}) {
    EXPECT_TRUE(sameBits(cMdfConversionRule_convert(&identity, raw), raw)) << raw;
    EXPECT_TRUE(sameBits(cMdfConversionRule_convert(&zeroed, raw), raw)) << raw;
    EXPECT_TRUE(sameBits(cMdfConversionRule_convert(nullptr, raw), raw)) << raw;
  }
  cMdfConversionRule copy = cMdfConversionRule_clone(identity);
  EXPECT_EQ(copy.vtable, identity.vtable);
  EXPECT_EQ(copy.payload, nullptr);
  cMdfConversionRule_drop(&identity);
  cMdfConversionRule_drop(&zeroed);
  cMdfConversionRule_drop(nullptr);
}

TEST(CMdfConversionRule, LinearScalesAndShifts) {
  const struct {
    double factor, offset, raw, expected;
  } cases[] = {
      {1e-9, 0.0, 1500000000.0, 1.5},
      {2.0, -1.0, 3.0, 5.0},
      {1.0, 0.5, -0.5, 0.0},
  };
  for (const auto& c : cases) {
    cMdfConversionRule rule = cMdfConversionRule_linear(c.factor, c.offset);
    EXPECT_DOUBLE_EQ(cMdfConversionRule_convert(&rule, c.raw), c.expected);
    cMdfConversionRule_drop(&rule);
    // Dropping clears the payload pointer, and that is what makes the second drop harmless.
    EXPECT_EQ(rule.payload, nullptr);
    cMdfConversionRule_drop(&rule);  // dropping twice must not free twice
  }
}

TEST(CMdfConversionRule, ExactTableMatchesBitPatterns) {
  cMdfConversionRule rule = cMdfConversionRule_lookupTable(dlcTable());
  // Keys match by bits, so -0.0 misses the key 0.0 because its sign bit differs. A miss returns
  // the raw value unchanged.
  const ConvertCase cases[] = {
      {"first key", 9, 12},       {"middle key", 10, 16}, {"last key", 15, 64},
      {"miss keeps raw", 3, 3},   {"zero key", 0.0, 100}, {"negative zero misses", -0.0, -0.0},
      {"NaN misses", kNaN, kNaN},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(sameBits(cMdfConversionRule_convert(&rule, c.raw), c.expected)) << c.name;
  }
  cMdfConversionRule_drop(&rule);
  EXPECT_EQ(rule.payload, nullptr);
}

TEST(CMdfConversionRule, TableIsCopiedFromTheCaller) {
  cMdfConversionRule_valueTable table = dlcTable();
  cMdfConversionRule rule = cMdfConversionRule_lookupTable(table);
  table[9] = 99;
  table.clear();
  EXPECT_EQ(cMdfConversionRule_convert(&rule, 9), 12);
  cMdfConversionRule_drop(&rule);
}

TEST(CMdfConversionRule, ClonesOutliveTheirOriginal) {
  cMdfConversionRule originals[] = {cMdfConversionRule_linear(2.0, 1.0),
                                    cMdfConversionRule_lookupTable(dlcTable())};
  const double raw[] = {4.0, 10.0};
  const double expected[] = {9.0, 16.0};
  for (int i = 0; i < 2; ++i) {
    cMdfConversionRule clone = cMdfConversionRule_clone(originals[i]);
    EXPECT_NE(clone.payload, originals[i].payload);
    // The original goes first, so a clone that shared its payload would now read freed memory. The
    // results are 4 * 2 + 1 = 9 and the table's entry 10 -> 16.
    cMdfConversionRule_drop(&originals[i]);
    EXPECT_EQ(cMdfConversionRule_convert(&clone, raw[i]), expected[i]);
    cMdfConversionRule_drop(&clone);
  }
}

}  // namespace
