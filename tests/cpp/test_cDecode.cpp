/*
 * Checks how bit fields are extracted from raw records in both byte orders, and how they are
 * scaled to physical values. Fixed tables cover chosen edge cases, while a slow bit-by-bit
 * reference supplies the expected value for wide fields and for a sweep over many starts and
 * widths. A field that doesn't fit in the record must give 0 from the raw function and false from
 * the scaling one.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "velquin/cDecode.h"

namespace {

// The definition of both bit orders, one bit at a time.
uint64_t referenceBits(const std::vector<uint8_t>& bytes, uint64_t start, uint64_t count,
                       bool littleEndian) {
  uint64_t result = 0;
  if (littleEndian) {
    // Goes from the last position down to the first, so the bit at start ends up least
    // significant. Decrementing inside the condition lets the loop end at start 0 without the
    // unsigned counter wrapping.
    for (uint64_t p = start + count; p-- > start;)
      result = (result << 1) | ((bytes[p / 8] >> (p % 8)) & 1u);
  } else {
    // Here position 0 is the top bit of byte 0, and the last position read becomes the least
    // significant.
    for (uint64_t p = start; p < start + count; ++p)
      result = (result << 1) | ((bytes[p / 8] >> (7 - p % 8)) & 1u);
  }
  return result;
}

struct RawBitsCase {
  std::vector<uint8_t> bytes;
  uint64_t start, count;
  bool littleEndian;
  uint64_t expected;
};

TEST(Decode, RawBitsTable) {
  const std::vector<uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  // 0xB4 is 10110100. Three bits from position 2 are 101, or 5, when counted from the low end, and
  // 110, or 6, when counted from the high end.
  const RawBitsCase cases[] = {
      {{0x34, 0x12}, 0, 16, true, 0x1234},
      {{0x34, 0x12}, 0, 16, false, 0x3412},
      {{0xB4}, 2, 3, true, 5},
      {{0xB4}, 2, 3, false, 6},
      {eight, 0, 64, true, 0x0807060504030201},
      {eight, 0, 64, false, 0x0102030405060708},
      {eight, 8, 56, true, 0x08070605040302},
      {{1, 2, 3, 4}, 8, 32, true, 0},  // would need 5 bytes
      {{1, 2, 3, 4}, 8, 24, true, 0x040302},
      {eight, 0, 0, true, 0},
      {eight, 0, 256, true, 0},  // only the low 8 bits of the count are used
      {{0xFF}, 0, 8, true, 0xFF},
      {{}, 0, 1, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cDecode_getRawBits(c.bytes.data(), c.bytes.size(), c.start, c.count, c.littleEndian),
              c.expected)
        << "start " << c.start << " count " << c.count << " le " << c.littleEndian;
  }
}

TEST(Decode, WideFieldsKeepTheLeastSignificant64Bits) {
  std::vector<uint8_t> bytes(12);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x11 * (i + 1));
  // 80 bits at bit 4: little-endian keeps positions 4..67, big-endian 20..83.
  EXPECT_EQ(cDecode_getRawBits(bytes.data(), bytes.size(), 4, 80, true),
            referenceBits(bytes, 4, 64, true));
  // In big-endian order the last bit is the least significant, so the 16 bits dropped are the
  // first ones, 4 to 19.
  EXPECT_EQ(cDecode_getRawBits(bytes.data(), bytes.size(), 4, 80, false),
            referenceBits(bytes, 20, 64, false));
}

// Every start and width near the end of records of several sizes, in both
// orders, against the bit-by-bit definition. Each record is an exact-size
// heap block, so a read past its end shows under AddressSanitizer.
TEST(Decode, EveryFieldMatchesTheBitDefinition) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 random(42);
  for (uint64_t size : {1u, 2u, 7u, 8u, 9u, 15u, 300u}) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = uint8_t(random());
    const uint64_t bits = size * 8;
    // Limits the sweep to the last 80 bits: the 300-byte record starts at bit 2320, and records of
    // up to 10 bytes start at 0.
    const uint64_t firstStart = bits > 80 ? bits - 80 : 0;
    for (uint64_t start = firstStart; start < bits; ++start) {
      for (uint64_t count = 1; count <= 64 && start + count <= bits; ++count) {
        for (bool le : {true, false}) {
          ASSERT_EQ(cDecode_getRawBits(bytes.data(), size, start, count, le),
                    referenceBits(bytes, start, count, le))
              << "size " << size << " start " << start << " count " << count << " le " << le;
        }
      }
      // One bit more than the record holds must give 0, not a shortened value.
      for (bool le : {true, false})
        ASSERT_EQ(cDecode_getRawBits(bytes.data(), size, start, bits - start + 1, le), 0u);
    }
  }
}

TEST(Decode, FieldBeyondByte8192IsReadFromItsOwnBytes) {
  std::vector<uint8_t> bytes(10000);
  // Byte 9000 begins at bit 72000, which doesn't fit in 16 bits. A position cut to 16 bits would
  // land on byte 808, which is zero.
  bytes[9000] = 0xAB;
  bytes[9001] = 0xCD;
  EXPECT_EQ(cDecode_getRawBits(bytes.data(), bytes.size(), 9000 * 8, 16, true), 0xCDABu);
  EXPECT_EQ(cDecode_getRawBits(bytes.data(), bytes.size(), 9000 * 8, 16, false), 0xABCDu);
}

TEST(Decode, HugeStartDoesNotWrap) {
  const uint8_t bytes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Start plus count would wrap around to 4 and seem to fit. The record is all ones, so any bit
  // read by mistake shows up.
  EXPECT_EQ(cDecode_getRawBits(bytes, 8, UINT64_MAX - 3, 8, true), 0u);
  EXPECT_EQ(cDecode_getRawBits(bytes, 8, 0, UINT64_MAX, true), 0u);
}

TEST(Decode, ScaledSignal) {
  const uint8_t bytes[2] = {100, 0};
  cDecodeSignal_t signal{1, 0, 8, 0.5, -10.0};
  double out = 0;
  ASSERT_TRUE(cDecode_decode(bytes, 2, &signal, &out));
  // 100 * 0.5 - 10 = 40.
  EXPECT_EQ(out, 40.0);

  // A marker value: a failed decode must leave the output as it was.
  out = 123.0;
  signal.bitLength = 0;
  EXPECT_FALSE(cDecode_decode(bytes, 2, &signal, &out));
  signal = {0, 12, 8, 1.0, 0.0};  // needs bits 12..19 of a 16-bit record
  EXPECT_FALSE(cDecode_decode(bytes, 2, &signal, &out));
  EXPECT_EQ(out, 123.0);
}

TEST(Decode, DbcPositions) {
  EXPECT_EQ(cDecode_dbcBitPosition2Internal(7, false), 0u);
  EXPECT_EQ(cDecode_dbcBitPosition2Internal(7, true), 7u);
  // Position 12 is bit 4 of byte 1. Counted from the top of that byte it is 8 + (7 - 4) = 11.
  EXPECT_EQ(cDecode_dbcBitPosition2Internal(12, false), 11u);
}

}  // namespace
