#include "decode/decodePlan.h"

#include <algorithm>
#include <climits>
#include <new>
#include <type_traits>

#include "velquin/cCanMsg.h"

namespace velquin {
namespace decode {

namespace {

bool converts(const cMdfDecodeRule& rule) {
  return rule.conversion.vtable != nullptr && rule.conversion.vtable->convert != nullptr;
}

cMdfDecodePlan::Step stepFor(const cMdfDecodeRule& rule, uint64_t recordLength) {
  cMdfDecodePlan::Step step{0, 0, cMdfDecodePlan::Op::rule, rule.field, 0};
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Only loads that stay inside every record of the group.
  if (rule.fromRecordIndex || !rule.littleEndian || converts(rule) || recordLength < 8 ||
      rule.bitOffset / 8 > recordLength - 8 || rule.bitOffset / 8 > UINT32_MAX) {
    return step;
  }
  const uint64_t shift = rule.bitOffset % 8;
  if (rule.valueKind == cMdfValueKind_unsigned && rule.bitCount >= 1 && rule.bitCount <= 56) {
    step.op = cMdfDecodePlan::Op::unsigned_;
    step.mask = (uint64_t{1} << rule.bitCount) - 1;
  } else if (rule.valueKind == cMdfValueKind_float && rule.bitCount == 64 && shift == 0) {
    step.op = cMdfDecodePlan::Op::double64;
    step.mask = ~uint64_t{0};
  } else {
    return step;
  }
  step.byteOffset = static_cast<uint32_t>(rule.bitOffset / 8);
  step.shift = static_cast<uint8_t>(shift);
#else
  (void)converts;
  (void)recordLength;
#endif
  return step;
}

cMdfDecodePlan::FieldLoad* canDataFrameSlot(cMdfDecodePlan::CanDataFrame* frame,
                                            cMdfDecodeRuleField_t field) {
  switch (field) {
#define SLOT_CASE(member, rule, ...) \
  case cMdfDecodeRuleField_##rule:   \
    return &frame->member;
    VELQUIN_CAN_DATA_FRAME_FIELDS(SLOT_CASE, SLOT_CASE, VELQUIN_SKIP, SLOT_CASE)
#undef SLOT_CASE
    default:
      return nullptr;
  }
}

cMdfDecodePlan::FieldLoad loadOf(const cMdfDecodePlan::Step& step) {
  cMdfDecodePlan::FieldLoad load;
  load.byteOffset = step.byteOffset;
  load.shift = step.shift;
  load.real = step.op == cMdfDecodePlan::Op::double64;
  load.present = true;
  load.mask = step.mask;
  return load;
}

// loadBytes: what every step's load stays within. The fields a group lacks
// load at offset 0, so at least one field must be loaded (which makes the
// records at least 8 bytes long).
cMdfDecodePlan::CanDataFrame canDataFrameLayout(const cMdfDecodeRule_vector& rules,
                                                const std::vector<cMdfDecodePlan::Step>& steps,
                                                uint64_t loadBytes) {
  cMdfDecodePlan::CanDataFrame frame;
  if (loadBytes < 8) return frame;
  for (size_t index = 0; index < rules.size(); ++index) {
    const cMdfDecodeRule& rule = rules[index];
    // A channel the message has no field for is passed over, unless it has
    // a variable-length entry that the payload's cursor must step over.
    if (rule.field == cMdfDecodeRuleField_none && rule.variableLengthSource == nullptr) continue;
    if (rule.field == cMdfDecodeRuleField_DataBytes) {
      if (rule.valueKind != cMdfValueKind_byteArray || frame.dataBytes != -1) {
        return cMdfDecodePlan::CanDataFrame{};
      }
      frame.dataBytes = static_cast<int>(index);
      continue;
    }
    cMdfDecodePlan::FieldLoad* slot = canDataFrameSlot(&frame, rule.field);
    if (slot == nullptr || slot->present || steps[index].op == cMdfDecodePlan::Op::rule) {
      return cMdfDecodePlan::CanDataFrame{};
    }
    *slot = loadOf(steps[index]);
  }
  frame.straight = true;
  return frame;
}

// An integer field stores as a plain cast of its bits where no value it can
// hold is one that the stores take apart (see RuleValue): above INT32_MAX
// for a byte, from 2^53 on for an id; a flag as the bits' test for 0 where
// they are no double's. A time stamp is taken as it is either way.
bool castsPlainly(const cMdfDecodePlan::FieldLoad& load, uint64_t limit) {
  return !load.real && load.mask <= limit;
}
template <class Type>
bool storesPlainly(const cMdfDecodePlan::FieldLoad& load) {
  if constexpr (std::is_same_v<Type, double>) return true;
  if constexpr (std::is_same_v<Type, bool>) return !load.real;
  if constexpr (std::is_same_v<Type, uint8_t>) return castsPlainly(load, INT32_MAX);
  if constexpr (std::is_same_v<Type, uint32_t>) return castsPlainly(load, (uint64_t{1} << 53) - 1);
}

void markPlain(const cMdfDecodeRule_vector& rules, uint64_t recordLength,
               cMdfDecodePlan::CanDataFrame* frame) {
  if (!frame->straight) return;
#define PLAIN_FIELD(member, rule, Type, ...) \
  if (!storesPlainly<Type>(frame->member)) return;
  VELQUIN_CAN_DATA_FRAME_FIELDS(PLAIN_FIELD, PLAIN_FIELD, VELQUIN_SKIP, PLAIN_FIELD)
#undef PLAIN_FIELD
  if (frame->dataBytes >= 0) {
    const cMdfDecodeRule& rule = rules[static_cast<size_t>(frame->dataBytes)];
    const uint64_t first = rule.bitOffset / 8;
    const uint64_t count = std::min<uint64_t>(rule.bitCount / 8, cCanMsg_maxDataLength);
    if (rule.variableLengthSource != nullptr || first > recordLength ||
        recordLength - first < count || first > UINT32_MAX) {
      return;
    }
    frame->payloadOffset = static_cast<uint32_t>(first);
    frame->payloadBytes = static_cast<uint8_t>(count);
  }
  frame->recordLength = recordLength;
  frame->plain = true;
}

}  // namespace

std::shared_ptr<const cMdfDecodePlan> buildDecodePlan(const cMdfDecodeRule_vector& rules,
                                                      uint64_t recordLength) {
  try {
    auto plan = std::make_shared<cMdfDecodePlan>();
    plan->steps.reserve(rules.size());
    for (const cMdfDecodeRule& rule : rules) {
      const cMdfDecodePlan::Step step = stepFor(rule, recordLength);
      if (step.op != cMdfDecodePlan::Op::rule && step.byteOffset + uint64_t{8} > plan->loadBytes) {
        plan->loadBytes = step.byteOffset + uint64_t{8};
      }
      plan->hasVariableLength |= rule.variableLengthSource != nullptr;
      plan->usesRecordIndex |= rule.fromRecordIndex;
      plan->checksInvalidation |= rule.invalidates;
      plan->steps.push_back(step);
    }
    plan->canDataFrame = canDataFrameLayout(rules, plan->steps, plan->loadBytes);
    markPlain(rules, recordLength, &plan->canDataFrame);
    // Records flagged invalid are dropped message by message, which the
    // column decoder of straight frames does not do.
    if (plan->checksInvalidation) plan->canDataFrame = cMdfDecodePlan::CanDataFrame{};
    return plan;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace decode
}  // namespace velquin
