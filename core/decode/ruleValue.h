#ifndef VELQUIN_DECODE_RULEVALUE_H
#define VELQUIN_DECODE_RULEVALUE_H

// How the decoders read one rule's value out of a record and store it into a
// message field. Everything is inline: it runs for every field of every record.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "decode/bitExtract.h"
#include "velquin/cMdfDecodeRule.h"

namespace velquin {
namespace decode {

inline double halfToDouble(uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1F;
  const double mantissa = bits & 0x3FF;
  double magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    magnitude = mantissa == 0 ? INFINITY : NAN;
  } else {
    magnitude = std::ldexp(mantissa + 1024.0, exponent - 25);
  }
  return (bits & 0x8000) ? -magnitude : magnitude;
}

// IEEE 754 values of 64, 32 and 16 bits; a float channel of any other width
// has no defined value.
inline double floatFromBits(uint64_t raw, uint64_t bitCount) {
  switch (bitCount) {
    case 64: {
      double value;
      std::memcpy(&value, &raw, sizeof value);
      return value;
    }
    case 32: {
      const uint32_t bits = static_cast<uint32_t>(raw);
      float value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
    case 16:
      return halfToDouble(static_cast<uint16_t>(raw));
    default:
      return NAN;
  }
}

inline double convert(const cMdfDecodeRule& rule, double value) {
  // Most channels carry no conversion: skip the call for them.
  const cMdfConversionRule_vtable_t* table = rule.conversion.vtable;
  if (table == nullptr || table->convert == nullptr) return value;
  return table->convert(&rule.conversion, value);
}

inline double numericValue(const cMdfDecodeRule& rule, const uint8_t* record, uint64_t length) {
  const uint64_t raw = rawBits(record, length, rule.bitOffset, rule.bitCount, rule.littleEndian);
  const double value = rule.valueKind == cMdfValueKind_float ? floatFromBits(raw, rule.bitCount)
                                                             : static_cast<double>(raw);
  return convert(rule, value);
}

// Copies the whole bytes of a fixed-length byte-array field into scratch, at
// most capacity of them; bytes that lie beyond the record read as zero, as
// numeric fields beyond the record read as 0. Returns the count copied.
inline uint64_t copyFixedBytes(const cMdfDecodeRule& rule, const uint8_t* record, uint64_t length,
                               uint8_t* scratch, uint64_t capacity) {
  uint64_t count = rule.bitCount / 8;
  if (count > capacity) count = capacity;
  const uint64_t first = rule.bitOffset / 8;
  const uint64_t present = first >= length ? 0 : (length - first < count ? length - first : count);
  if (present > 0) std::memcpy(scratch, record + first, present);
  if (present < count) std::memset(scratch + present, 0, count - present);
  return count;
}

// A byte array that fills a numeric field supplies its first eight bytes as a
// double; missing bytes count as zero.
inline double bytesAsDouble(const uint8_t* bytes, uint64_t count) {
  uint8_t eight[8] = {};
  std::memcpy(eight, bytes, count < 8 ? count : 8);
  double value;
  std::memcpy(&value, eight, sizeof value);
  return value;
}

// Truncation toward zero is only defined inside the target range: values
// outside it (and NaN) give 0.
inline int32_t toInt32(double value) {
  return (value > -2147483649.0 && value < 2147483648.0) ? static_cast<int32_t>(value) : 0;
}
inline int64_t toInt64(double value) {
  return (value >= -9223372036854775808.0 && value < 9223372036854775808.0)
             ? static_cast<int64_t>(value)
             : 0;
}

inline bool toFlag(double value) { return !(value > -1.0 && value < 1.0); }
inline uint8_t toByte(double value) { return static_cast<uint8_t>(toInt32(value) & 0xFF); }
inline uint32_t toId(double value) { return static_cast<uint32_t>(toInt64(value)); }

}  // namespace decode
}  // namespace velquin

#endif
