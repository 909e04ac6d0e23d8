#include "velquin/cMdfDecoders.h"

#include <cstring>

#include "decode/canFrameLoad.h"
#include "decode/ruleValue.h"
#include "velquin/cBusMsgKinds.h"

using namespace velquin::decode;

namespace {

// The next entry of the variable-length data: a 32-bit count, then its
// bytes. Never reads beyond the data, whatever the count claims.
struct VariableLengthCursor {
  const uint8_t* at;
  uint64_t remaining;

  uint64_t peekCount() const { return rawBits(at, remaining, 0, 32, true); }

  // Copies count bytes of the current entry (missing ones as zero) and
  // moves past the entry.
  void take(uint64_t count, uint8_t* out) {
    const uint64_t header = remaining < 4 ? remaining : 4;
    at += header;
    remaining -= header;
    const uint64_t present = remaining < count ? remaining : count;
    if (present > 0) std::memcpy(out, at, present);
    if (present < count) std::memset(out + present, 0, count - present);
    at += present;
    remaining -= present;
  }

  // Moves past the current entry without copying it.
  void skip() {
    const uint64_t count = peekCount();
    const uint64_t header = remaining < 4 ? remaining : 4;
    at += header;
    remaining -= header;
    const uint64_t present = remaining < count ? remaining : count;
    at += present;
    remaining -= present;
  }
};

// Every field zero. A copy of a zeroed constant compiles to a few vector
// stores; a memset of this size becomes a string instruction that costs more
// than the rest of a record's decoding.
template <class Message>
VELQUIN_ALWAYS_INLINE void clear(Message* message) {
  static const Message kCleared{};
  std::memcpy(message, &kCleared, sizeof *message);
}

// The rules of one record and what they are read against, held apart from the
// input so that writing the message does not make the compiler reload them.
struct RecordRules {
  explicit RecordRules(const cMdfDecoderInput* input)
      : rules(input->rules->data()),
        count(input->rules->size()),
        record(input->record),
        recordLength(input->recordLength),
        recordIndex(input->recordIndex),
        steps(usableSteps(input->plan, *input->rules, input->recordLength)) {}

  // The numeric value of rule index: by its plan step where it has one.
  RuleValue value(size_t index) const {
    return ruleValue(steps, index, rules[index], record, recordLength, recordIndex);
  }

  const cMdfDecodeRule* rules;
  size_t count;
  const uint8_t* record;
  uint64_t recordLength;
  uint64_t recordIndex;
  const cMdfDecodePlan::Step* steps;
};

// A channel the message has no field for (a name outside the bus-logging
// names, or an optional component the message does not keep) is passed over.
inline bool ignored(const cMdfDecodeRule& rule) { return rule.field == cMdfDecodeRuleField_none; }

// How a value goes into a message field, chosen by the field's type.
inline void store(const RuleValue& value, bool* flag) { *flag = value.flag(); }
inline void store(const RuleValue& value, uint8_t* byte) { *byte = value.byte(); }
// The logged data length is 8 bits wide, whatever the field holds.
inline void store(const RuleValue& value, uint64_t* dataLength) { *dataLength = value.byte(); }
// An id may be spread over several channels, each giving some of its bits.
inline void store(const RuleValue& value, uint32_t* id) { *id |= value.id(); }
inline void store(const RuleValue& value, double* timestamp) { *timestamp = value.real(); }

// How a rule's value goes into a message member: the decode column of the
// kind's field table (cBusMsgKinds.h). bytes: the value's bytes where the
// rule is a byte array.
template <class Member>
VELQUIN_ALWAYS_INLINE void store(const RuleValue& value, const uint8_t*, uint64_t, Member* member) {
  store(value, member);
}
template <size_t size>
VELQUIN_ALWAYS_INLINE void storeBytes(const RuleValue&, const uint8_t* bytes, uint64_t byteCount,
                                      uint8_t (*payload)[size]) {
  std::memcpy(*payload, bytes, byteCount < size ? byteCount : size);
}
// Error types 1 to 5 are the ones defined; anything else is "other".
VELQUIN_ALWAYS_INLINE void storeErrorType(const RuleValue& value, const uint8_t*, uint64_t,
                                          uint32_t* errorType) {
  const uint8_t kind = value.byte();
  *errorType = (kind >= 1 && kind <= 5) ? kind : 0;
}
// Unlike CAN's flags, any value but 0.0 counts: a fraction too.
VELQUIN_ALWAYS_INLINE void storeAnyNonZero(const RuleValue& value, const uint8_t*, uint64_t,
                                           bool* flag) {
  *flag = value.real() != 0.0;
}

// What a rule of a kind stores: the case of each of its fields, false for a
// rule that fits none (a remote frame's payload or CAN FD flags, say). One
// switch for all, because a second one behind it costs every rule of every
// record a jump.
#define STORE_CASE(member, rule, Type, column, dtype, arrow, slot, attribute, read, decode) \
  case cMdfDecodeRuleField_##rule:                                                          \
    decode(value, bytes, byteCount, &message->member);                                      \
    return true;
#define STORE_FIELD_OF(KIND_FIELDS, Message)                                                 \
  VELQUIN_ALWAYS_INLINE bool storeField(cMdfDecodeRuleField_t field, const RuleValue& value, \
                                        const uint8_t* bytes, uint64_t byteCount,            \
                                        Message* message) {                                  \
    switch (field) {                                                                         \
      KIND_FIELDS(STORE_CASE, STORE_CASE, STORE_CASE, STORE_CASE)                            \
      default:                                                                               \
        return false;                                                                        \
    }                                                                                        \
  }

namespace data {
STORE_FIELD_OF(VELQUIN_CAN_DATA_FRAME_FIELDS, cCanMsg)
}
namespace remote {
STORE_FIELD_OF(VELQUIN_CAN_REMOTE_FRAME_FIELDS, cCanMsg)
}
namespace error {
STORE_FIELD_OF(VELQUIN_CAN_ERROR_FRAME_FIELDS, cCanErrorMsg)
}
namespace lin {
STORE_FIELD_OF(VELQUIN_LIN_FRAME_FIELDS, cLinMsg)
}

#undef STORE_FIELD_OF
#undef STORE_CASE

// Stores the numeric value of every rule through storeField(field, value);
// false when one of them fits no field of the message (the others are still
// stored).
template <class StoreField>
VELQUIN_ALWAYS_INLINE bool storeEveryRule(const cMdfDecoderInput* input, StoreField storeField) {
  const RecordRules view(input);
  bool ok = true;
  for (size_t index = 0; index < view.count; ++index) {
    if (ignored(view.rules[index])) continue;
    if (!storeField(view.rules[index].field, view.value(index))) ok = false;
  }
  return ok;
}

// A record with a rule that fits no field of its message gives no message;
// the fields the other rules wrote stay as they are.
template <class Message>
cMdfRecord_type reject(Message* message) {
  message->dataLength = 0;
  message->data = nullptr;
  return cMdfRecord_type_Invalid;
}

// A decoded message points at its own payload. The logged length is 8 bits
// wide; the consumers trust it to stay inside the array.
template <class Message>
cMdfRecord_type accept(Message* message, cMdfRecord_type type) {
  constexpr uint64_t capacity = sizeof message->dataBytes;
  if (message->dataLength > capacity) message->dataLength = capacity;
  message->type = type;
  message->data = message->dataBytes;
  return type;
}

// A CAN data frame whose plan lays every field out as one load: no walk over
// the rules, no dispatch on their fields. False (message untouched) when the
// record must go the long way. The caller made sure that every load stays
// inside the record.
bool decodeCanDataFrameStraight(const cMdfDecoderInput* input, const cMdfDecodePlan& plan,
                                cCanMsg* message) {
  const cMdfDecodePlan::CanDataFrame& frame = plan.canDataFrame;
  const uint8_t* record = input->record;
  const cMdfDecodeRule* bytesRule =
      frame.dataBytes >= 0 ? &(*input->rules)[static_cast<size_t>(frame.dataBytes)] : nullptr;
  VariableLengthCursor variable{input->variableLengthData, input->variableLengthLength};
  uint64_t variableCount = 0;
  if (bytesRule != nullptr && bytesRule->variableLengthSource != nullptr) {
    variableCount = variable.peekCount();
    if (variableCount > cCanMsg_maxDataLength) return false;
  }

  clear(message);
  loadCanFrameInto<false>(frame, record, message);
  if (bytesRule != nullptr) {
    if (bytesRule->variableLengthSource != nullptr) {
      variable.take(variableCount, message->dataBytes);
    } else {
      copyFixedBytes(*bytesRule, record, input->recordLength, message->dataBytes,
                     cCanMsg_maxDataLength);
    }
  }
  return true;
}

// Inline, a copy of a size known only at run time becomes a string
// instruction, slower than the whole rest of a record's decoding.
__attribute__((noinline)) void copyBytes(uint8_t* out, const uint8_t* bytes, size_t count) {
  std::memcpy(out, bytes, count);
}

// Classic frames carry 8 bytes, CAN FD frames mostly 64: copies of a known
// size are a few moves.
VELQUIN_ALWAYS_INLINE void copyPayload(uint8_t* out, const uint8_t* bytes, size_t count) {
  if (count == 8) {
    std::memcpy(out, bytes, 8);
  } else if (count == cCanMsg_maxDataLength) {
    std::memcpy(out, bytes, cCanMsg_maxDataLength);
  } else {
    copyBytes(out, bytes, count);
  }
}

// A plain frame (see cMdfDecodePlan::CanDataFrame): the stores of the
// straight frame reduced to the casts they come to for its fields, and the
// payload where the plan found it.
void decodeCanDataFramePlain(const cMdfDecodePlan::CanDataFrame& frame, const uint8_t* record,
                             cCanMsg* message) {
  clear(message);
  loadCanFrameInto<true>(frame, record, message);
  copyPayload(message->dataBytes, record + frame.payloadOffset, frame.payloadBytes);
}

// Every CAN data frame that is not plain: kept out of line, so that a plain
// one pays for none of what this needs.
__attribute__((noinline)) cMdfRecord_type decodeCanDataFrameByRules(const cMdfDecoderInput* input,
                                                                    cCanMsg* message) {
  if (input->plan != nullptr && input->plan->canDataFrame.straight &&
      usableSteps(input->plan, *input->rules, input->recordLength) != nullptr &&
      decodeCanDataFrameStraight(input, *input->plan, message)) {
    return accept(message, cMdfRecord_type_CAN_DataFrame);
  }
  clear(message);
  bool ok = true;
  VariableLengthCursor variable{input->variableLengthData, input->variableLengthLength};
  uint8_t scratch[cCanMsg_maxDataLength];
  const RecordRules view(input);

  for (size_t index = 0; index < view.count; ++index) {
    const cMdfDecodeRule& rule = view.rules[index];
    if (ignored(rule)) {
      if (rule.valueKind == cMdfValueKind_byteArray && rule.variableLengthSource != nullptr) {
        variable.skip();
      }
      continue;
    }
    uint64_t byteCount = 0;
    RuleValue value;
    if (planValue(view.steps, index, view.record, &value)) {
    } else if (rule.valueKind == cMdfValueKind_byteArray) {
      if (rule.variableLengthSource != nullptr) {
        byteCount = variable.peekCount();
        if (byteCount > cCanMsg_maxDataLength) return reject(message);
        variable.take(byteCount, scratch);
      } else {
        byteCount =
            copyFixedBytes(rule, view.record, view.recordLength, scratch, cCanMsg_maxDataLength);
      }
      value = RuleValue::of(bytesAsDouble(scratch, byteCount));
    } else {
      value = numericValue(rule, view.record, view.recordLength, view.recordIndex);
    }

    if (!data::storeField(rule.field, value, scratch, byteCount, message)) ok = false;
  }
  return ok ? accept(message, cMdfRecord_type_CAN_DataFrame) : reject(message);
}

}  // namespace

extern "C" {

cMdfRecord_type cMdfDecoders_decodeCanDataFrame(const cMdfDecoderInput* input, cBusMsg_s* bus) {
  cCanMsg* message = &bus->can;
  const cMdfDecodePlan* plan = input->plan;
  if (plan != nullptr && plan->canDataFrame.plain &&
      input->recordLength == plan->canDataFrame.recordLength &&
      plan->steps.size() == input->rules->size()) {
    decodeCanDataFramePlain(plan->canDataFrame, input->record, message);
    return accept(message, cMdfRecord_type_CAN_DataFrame);
  }
  return decodeCanDataFrameByRules(input, message);
}

cMdfRecord_type cMdfDecoders_decodeCanRemoteFrame(const cMdfDecoderInput* input, cBusMsg_s* bus) {
  cCanMsg* message = &bus->can;
  clear(message);
  message->remote = true;
  const bool ok = storeEveryRule(input, [message](cMdfDecodeRuleField_t field, RuleValue value) {
    return remote::storeField(field, value, nullptr, 0, message);
  });
  return ok ? accept(message, cMdfRecord_type_CAN_RemoteFrame) : reject(message);
}

cMdfRecord_type cMdfDecoders_decodeCanErrorFrame(const cMdfDecoderInput* input, cBusMsg_s* bus) {
  cCanErrorMsg* message = &bus->canError;
  clear(message);
  const bool ok = storeEveryRule(input, [message](cMdfDecodeRuleField_t field, RuleValue value) {
    return error::storeField(field, value, nullptr, 0, message);
  });
  // An error frame carries no payload: data stays null either way.
  if (!ok) return reject(message);
  message->type = cMdfRecord_type_CAN_ErrorFrame;
  return cMdfRecord_type_CAN_ErrorFrame;
}

cMdfRecord_type cMdfDecoders_decodeLinFrame(const cMdfDecoderInput* input, cBusMsg_s* bus) {
  cLinMsg* message = &bus->lin;
  clear(message);
  bool ok = true;
  const RecordRules view(input);

  for (size_t index = 0; index < view.count; ++index) {
    const cMdfDecodeRule& rule = view.rules[index];
    if (ignored(rule)) continue;
    // A LIN frame carries at most eight bytes: a logger never stores them
    // out of line, so a variable-length payload ends the rules here.
    if (rule.valueKind == cMdfValueKind_byteArray && rule.variableLengthSource != nullptr) break;

    // Every rule's value passes through eight scratch bytes: a byte array's
    // first bytes, or a number's double.
    uint8_t scratch[cLinMsg_maxDataLength] = {};
    RuleValue value;
    if (rule.valueKind == cMdfValueKind_byteArray) {
      copyFixedBytes(rule, view.record, view.recordLength, scratch, sizeof scratch);
      value = RuleValue::of(bytesAsDouble(scratch, sizeof scratch));
    } else {
      value = view.value(index);
      const double number = value.real();
      std::memcpy(scratch, &number, sizeof number);
    }

    if (!lin::storeField(rule.field, value, scratch, sizeof scratch, message)) ok = false;
  }
  return ok ? accept(message, cMdfRecord_type_LIN_Frame) : reject(message);
}

cMdfRecord_type cMdfDecoders_decodeGeneric(const cMdfDecoderInput*, cBusMsg_s* message) {
  message->can.type = cMdfRecord_type_Generic;
  return cMdfRecord_type_Invalid;
}

cMdfRecord_type cMdfDecoders_decodeLinChecksumError(const cMdfDecoderInput* input,
                                                    cBusMsg_s* message) {
  return cMdfDecoders_decodeGeneric(input, message);
}

cMdfRecord_type cMdfDecoders_decodeLinReceiveError(const cMdfDecoderInput* input,
                                                   cBusMsg_s* message) {
  return cMdfDecoders_decodeGeneric(input, message);
}

cMdfRecord_type cMdfDecoders_decodeLinSyncError(const cMdfDecoderInput* input, cBusMsg_s* message) {
  return cMdfDecoders_decodeGeneric(input, message);
}

cMdfRecord_type cMdfDecoders_decodeLinTransmissionError(const cMdfDecoderInput* input,
                                                        cBusMsg_s* message) {
  return cMdfDecoders_decodeGeneric(input, message);
}

}  // extern "C"
