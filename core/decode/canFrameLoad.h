#ifndef VELQUIN_DECODE_CANFRAMELOAD_H
#define VELQUIN_DECODE_CANFRAMELOAD_H

// The fields of a straight CAN data frame (see cMdfDecodePlan::CanDataFrame)
// read out of one record: what the message decoder and the column decoder
// both take, so that a frame comes out the same either way. The payload is
// left to the caller, which copies it where it goes.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "decode/decodePlan.h"
#include "decode/ruleValue.h"
#include "velquin/cBusMsgKinds.h"

namespace velquin {
namespace decode {

// The time stamp and the columns of one CAN data frame, as the kind's
// field table lists them.
struct CanFrameFields {
#define CAN_FRAME_FIELD(member, rule, Type, ...) Type member;
  VELQUIN_CAN_DATA_FRAME_FIELDS(CAN_FRAME_FIELD, CAN_FRAME_FIELD, VELQUIN_SKIP, CAN_FRAME_FIELD)
#undef CAN_FRAME_FIELD
};

// A field as the decoders store a rule's value of it (see RuleValue).
template <class Type>
VELQUIN_ALWAYS_INLINE Type storedAs(const RuleValue& value);
template <>
VELQUIN_ALWAYS_INLINE double storedAs<double>(const RuleValue& value) {
  return value.real();
}
template <>
VELQUIN_ALWAYS_INLINE bool storedAs<bool>(const RuleValue& value) {
  return value.flag();
}
template <>
VELQUIN_ALWAYS_INLINE uint8_t storedAs<uint8_t>(const RuleValue& value) {
  return value.byte();
}
template <>
VELQUIN_ALWAYS_INLINE uint32_t storedAs<uint32_t>(const RuleValue& value) {
  return value.id();
}

// plain: the plan's plain frames, whose integer fields store as plain casts
// of their bits (markPlain made sure that this gives what storedAs gives):
// a record then costs no test at all. The plain form exists for its speed
// alone (bench_decode's sorted file).
template <class Type, bool plain>
VELQUIN_ALWAYS_INLINE Type loadAs(const cMdfDecodePlan::FieldLoad& load, const uint8_t* record) {
  const uint64_t bits = load.bitsIn(record);
  if constexpr (plain && std::is_same_v<Type, bool>) {
    return bits != 0;
  } else if constexpr (plain && !std::is_same_v<Type, double>) {
    return static_cast<Type>(bits);
  } else {
    if (!load.real) return storedAs<Type>(RuleValue{true, bits, 0});
    double number;
    std::memcpy(&number, &bits, sizeof number);
    return storedAs<Type>(RuleValue::of(number));
  }
}

// The fields into any record with their members (a message, or
// CanFrameFields), each stored as it is loaded: loading them all first and
// storing after costs registers a message decode then spills.
template <bool plain, class Record>
VELQUIN_ALWAYS_INLINE void loadCanFrameInto(const cMdfDecodePlan::CanDataFrame& frame,
                                            const uint8_t* record, Record* out) {
#define LOAD_FIELD(member, rule, Type, ...) out->member = loadAs<Type, plain>(frame.member, record);
  VELQUIN_CAN_DATA_FRAME_FIELDS(LOAD_FIELD, LOAD_FIELD, VELQUIN_SKIP, LOAD_FIELD)
#undef LOAD_FIELD
}

template <bool plain>
VELQUIN_ALWAYS_INLINE CanFrameFields loadCanFrame(const cMdfDecodePlan::CanDataFrame& frame,
                                                  const uint8_t* record) {
  CanFrameFields fields;
  loadCanFrameInto<plain>(frame, record, &fields);
  return fields;
}

}  // namespace decode
}  // namespace velquin

#endif
