/*
 * Tests the helpers that append formatted text and hex dumps to a std::string. Table rows start
 * from a string with known content, so that each check also shows that the old text is kept. Bad
 * input is expected to leave the string unchanged, with -1 as the result of the formatter when the
 * string is null.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velquin/cstr_support.h"

namespace {

struct FormatCase {
  const char* name;
  std::string initial;
  std::function<int(std::string*)> append;
  std::string expected;
  // Length of the appended text alone: 40 for the row that starts with ten characters and ends
  // with fifty.
  int expected_count;
};

TEST(CstrSupport, AppendFmtAppendsTheFormattedTextAndReturnsItsLength) {
  const std::string forty(40, 'q');
  const std::string long_text(300, 'a');
  // The 255 and 256 character texts lie on either side of a 256-byte buffer: with the terminator
  // the first fills it exactly and the second needs one byte more. An off-by-one would cut the
  // text or the count.
  const std::string fills_stack_but_terminator(255, 'b');
  const std::string one_past_stack(256, 'c');
  // The lambdas capture the strings above by reference, so those must outlive this table.
  const std::vector<FormatCase> cases = {
      {"int hyphen string", "",
       [](std::string* s) { return cstr_support_append_fmt(s, "%d-%s", 7, "ab"); }, "7-ab", 4},
      {"grows a short string", "0123456789",
       [&](std::string* s) { return cstr_support_append_fmt(s, "%s", forty.c_str()); },
       "0123456789" + forty, 40},
      {"longer than one pass", "x",
       [&](std::string* s) { return cstr_support_append_fmt(s, "%s|%d", long_text.c_str(), 5); },
       "x" + long_text + "|5", 302},
      {"255 characters", "",
       [&](std::string* s) {
         return cstr_support_append_fmt(s, "%s", fills_stack_but_terminator.c_str());
       },
       fills_stack_but_terminator, 255},
      {"256 characters", "",
       [&](std::string* s) { return cstr_support_append_fmt(s, "%s", one_past_stack.c_str()); },
       one_past_stack, 256},
      {"empty format", "keep", [](std::string* s) { return cstr_support_append_fmt(s, "%s", ""); },
       "keep", 0},
      {"percent sign", "", [](std::string* s) { return cstr_support_append_fmt(s, "%%"); }, "%", 1},
      {"64-bit unsigned", "",
       [](std::string* s) {
         // Variadic arguments are not converted to match the format, so the cast has to supply the
         // type that %lu reads.
         return cstr_support_append_fmt(s, "%lu", static_cast<unsigned long>(UINT64_MAX));
       },
       "18446744073709551615", 20},
      {"size_t", "",
       [](std::string* s) { return cstr_support_append_fmt(s, "%zu", static_cast<size_t>(42)); },
       "42", 2},
      {"padded upper hex", "",
       [](std::string* s) { return cstr_support_append_fmt(s, "%08X", 0xABCDEFu); }, "00ABCDEF", 8},
      {"negative and float", "",
       [](std::string* s) { return cstr_support_append_fmt(s, "%d %.3f", -12, 1.5); }, "-12 1.500",
       9},
  };
  for (const FormatCase& c : cases) {
    std::string text = c.initial;
    EXPECT_EQ(c.append(&text), c.expected_count) << c.name;
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(text.c_str()[text.size()], '\0') << c.name;
  }
}

// The hex functions are called without a result to check; returning without touching the null
// string is the test.
TEST(CstrSupport, NullStringIsRefused) {
  EXPECT_EQ(cstr_support_append_fmt(nullptr, "%d", 1), -1);
  cstr_support_append_hex_buffer(nullptr, reinterpret_cast<const uint8_t*>("a"), 1);
  cstr_support_append_hex_buffer_with_space(nullptr, reinterpret_cast<const uint8_t*>("a"), 1);
}

struct HexCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // Signed and separate from bytes.size(), so that rows can pass 0 or -5 while the data pointer
  // stays valid.
  int64_t length;
  const char* plain;
  const char* spaced;
};

// The high nibble comes first, so 0x0F gives "0F". Spaces stand between bytes only: one byte gives
// "00" with none before or after.
TEST(CstrSupport, HexDumpsAppendTwoUpperCaseDigitsPerByte) {
  const std::vector<HexCase> cases = {
      {"three bytes", {0x01, 0xAB, 0xFF}, 3, "x=01ABFF", "x=01 AB FF"},
      {"nibble order", {0x0F, 0xF0}, 2, "x=0FF0", "x=0F F0"},
      {"one byte", {0x00}, 1, "x=00", "x=00"},
      {"no bytes", {0x01}, 0, "x=", "x="},
      {"negative length", {0x01}, -5, "x=", "x="},
  };
  for (const HexCase& c : cases) {
    std::string plain = "x=";
    cstr_support_append_hex_buffer(&plain, c.bytes.data(), c.length);
    EXPECT_EQ(plain, c.plain) << c.name;
    std::string spaced = "x=";
    cstr_support_append_hex_buffer_with_space(&spaced, c.bytes.data(), c.length);
    EXPECT_EQ(spaced, c.spaced) << c.name;
  }
}

TEST(CstrSupport, HexDumpOfNullDataOrUngrowableLengthLeavesTheStringAlone) {
  std::string text = "x=";
  cstr_support_append_hex_buffer(&text, nullptr, 3);
  cstr_support_append_hex_buffer_with_space(&text, nullptr, 3);
  const uint8_t byte = 0x01;
  // Two digits for each of INT64_MAX bytes exceed what a string can hold. Only one byte exists
  // behind the pointer, so the length must be refused before the data is read.
  cstr_support_append_hex_buffer(&text, &byte, INT64_MAX);
  cstr_support_append_hex_buffer_with_space(&text, &byte, INT64_MAX);
  EXPECT_EQ(text, "x=");
}

}  // namespace
