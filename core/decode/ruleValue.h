#ifndef VELQUIN_DECODE_RULEVALUE_H
#define VELQUIN_DECODE_RULEVALUE_H

// How the decoders read one rule's value out of a record and store it into a
// message field. Everything is inline: it runs for every field of every record.

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "decode/bitExtract.h"
#include "decode/decodePlan.h"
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

// A rule's value. Unsigned fields without a conversion stay integers: the
// stores below give exactly what going through double would give, without
// the round trip.
struct RuleValue {
  bool exact = false;  // raw holds the value; otherwise value does
  uint64_t raw = 0;
  double value = 0;

  static RuleValue of(double value) { return RuleValue{false, 0, value}; }

  double real() const { return exact ? static_cast<double>(raw) : value; }
  // True when the value truncated toward zero is not 0 (NaN and values
  // beyond the 64-bit range count as true).
  bool flag() const { return exact ? raw != 0 : !(value > -1.0 && value < 1.0); }
  // The low 8 bits of the value truncated to a 32-bit integer; 0 outside
  // that range.
  uint8_t byte() const {
    if (exact) return raw <= INT32_MAX ? static_cast<uint8_t>(raw) : 0;
    return static_cast<uint8_t>(toInt32(value) & 0xFF);
  }
  // The low 32 bits of the value truncated to a 64-bit integer; 0 outside
  // that range.
  uint32_t id() const {
    if (exact && raw < (uint64_t{1} << 53)) return static_cast<uint32_t>(raw);
    return static_cast<uint32_t>(toInt64(real()));
  }
};

// recordIndex: the record's index within its channel group, the raw value
// of a virtual channel.
VELQUIN_ALWAYS_INLINE RuleValue numericValue(const cMdfDecodeRule& rule, const uint8_t* record,
                                             uint64_t length, uint64_t recordIndex) {
  const bool converts = rule.conversion.vtable != nullptr && rule.conversion.vtable->convert;
  if (rule.fromRecordIndex) {
    if (!converts) return RuleValue{true, recordIndex, 0};
    return RuleValue::of(convert(rule, static_cast<double>(recordIndex)));
  }
  const uint64_t raw = rawBits(record, length, rule.bitOffset, rule.bitCount, rule.littleEndian);
  if (rule.valueKind != cMdfValueKind_float) {
    if (!converts) return RuleValue{true, raw, 0};
    return RuleValue::of(convert(rule, static_cast<double>(raw)));
  }
  return RuleValue::of(convert(rule, floatFromBits(raw, rule.bitCount)));
}

// The value of rule index from its plan step, when the plan has a load for
// it; false when the rule itself must be read.
VELQUIN_ALWAYS_INLINE bool planValue(const cMdfDecodePlan::Step* steps, size_t index,
                                     const uint8_t* record, RuleValue* value) {
  if (steps == nullptr) return false;
  const cMdfDecodePlan::Step& step = steps[index];
  switch (step.op) {
    case cMdfDecodePlan::Op::unsigned_:
      *value = RuleValue{true, (loadStep(step, record) >> step.shift) & step.mask, 0};
      return true;
    case cMdfDecodePlan::Op::double64: {
      const uint64_t bits = loadStep(step, record);
      double number;
      std::memcpy(&number, &bits, sizeof number);
      *value = RuleValue::of(number);
      return true;
    }
    default:
      return false;
  }
}

// The rule's value: by the plan where it can, else by the rule.
VELQUIN_ALWAYS_INLINE RuleValue ruleValue(const cMdfDecodePlan::Step* steps, size_t index,
                                          const cMdfDecodeRule& rule, const uint8_t* record,
                                          uint64_t length, uint64_t recordIndex) {
  RuleValue value;
  if (planValue(steps, index, record, &value)) return value;
  return numericValue(rule, record, length, recordIndex);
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
  double value = 0;
  std::memcpy(&value, eight, sizeof value);
  return value;
}

}  // namespace decode
}  // namespace velquin

#endif
