#ifndef VELQUIN_DECODE_DECODEPLAN_H
#define VELQUIN_DECODE_DECODEPLAN_H

// What a channel group's rules boil down to for its records, worked out once
// when the record map is built: most bus-logging fields are little-endian
// integers without a conversion, or byte-aligned 64-bit time stamps, each
// of which one 8-byte load reads. The decoders take these steps where the
// record is long enough for every load and fall back to the rule otherwise;
// both give the same values.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "velquin/cBusMsgKinds.h"
#include "velquin/cMdfDecodeRule.h"

struct cMdfDecodePlan {
  enum class Op : uint8_t {
    rule,       // go by the rule itself
    unsigned_,  // (load >> shift) & mask, no conversion
    double64,   // the loaded bits are the value, no conversion
  };
  struct Step {
    uint32_t byteOffset;
    uint8_t shift;
    Op op;
    cMdfDecodeRuleField_t field;
    uint64_t mask;
  };
  // One field of a straight CAN data frame: (load >> shift) & mask, the bits
  // of a double when real. A field the group lacks loads nothing (mask 0,
  // which gives the 0 of a cleared message), so every record takes the same
  // branch-free path.
  struct FieldLoad {
    uint32_t byteOffset = 0;
    uint8_t shift = 0;
    bool real = false;
    bool present = false;
    uint64_t mask = 0;

    // The field's bits in a record that has the 8 bytes of its load.
    uint64_t bitsIn(const uint8_t* record) const {
      uint64_t bits;
      std::memcpy(&bits, record + byteOffset, sizeof bits);
      return (bits >> shift) & mask;
    }
  };
  // A CAN data frame group in which every field is one step (or the one
  // byte-array DataBytes rule) and no field comes twice decodes without
  // going through the rules; dataBytes is the rule index of the payload, -1
  // when absent.
  struct CanDataFrame {
    bool straight = false;
    // One load per field of the kind's table (cBusMsgKinds.h).
#define CAN_FRAME_LOAD(member, ...) FieldLoad member;
    VELQUIN_CAN_DATA_FRAME_FIELDS(CAN_FRAME_LOAD, CAN_FRAME_LOAD, VELQUIN_SKIP, CAN_FRAME_LOAD)
#undef CAN_FRAME_LOAD
    int dataBytes = -1;
    // Straight, and every field but the time stamp an integer narrow enough
    // that storing it is a plain cast, the payload (if any) stored bytes
    // that lie inside records of recordLength: such a record decodes with
    // no test but the length's.
    bool plain = false;
    uint64_t recordLength = 0;
    uint32_t payloadOffset = 0;
    uint8_t payloadBytes = 0;
  };
  std::vector<Step> steps;  // one per rule, in rule order
  uint64_t loadBytes = 0;   // record bytes every load of a step stays within
  bool hasVariableLength = false;
  bool usesRecordIndex = false;     // a virtual channel: records must be counted
  bool checksInvalidation = false;  // a rule reads an invalidation bit
  CanDataFrame canDataFrame;
};

namespace velquin {
namespace decode {

// recordLength: the length of the group's records; steps load only within it.
std::shared_ptr<const cMdfDecodePlan> buildDecodePlan(const cMdfDecodeRule_vector& rules,
                                                      uint64_t recordLength);

// The plan's steps, if it was made for these rules and this record is long
// enough for every load.
inline const cMdfDecodePlan::Step* usableSteps(const cMdfDecodePlan* plan,
                                               const cMdfDecodeRule_vector& rules,
                                               uint64_t recordLength) {
  if (plan == nullptr || plan->steps.size() != rules.size() || recordLength < plan->loadBytes) {
    return nullptr;
  }
  return plan->steps.data();
}

inline uint64_t loadStep(const cMdfDecodePlan::Step& step, const uint8_t* record) {
  uint64_t word;
  std::memcpy(&word, record + step.byteOffset, sizeof word);
  return word;
}

}  // namespace decode
}  // namespace velquin

#endif
