#include "velquin/cMdfDecoders.h"

#include <cstring>

#include "decode/ruleValue.h"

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
};

cMdfRecord_type rejectCan(cCanMsg* message) {
  message->dataLength = 0;
  message->data = nullptr;
  return cMdfRecord_type_Invalid;
}

RuleValue stepValue(const cMdfDecodePlan::Step* steps, int index, const uint8_t* record) {
  RuleValue value;
  planValue(steps, static_cast<size_t>(index), record, &value);
  return value;
}

// A CAN data frame whose plan lays every field out as one load: no walk over
// the rules, no dispatch on their fields. False (message untouched) when the
// record must go the long way.
bool decodeCanDataFrameStraight(const cMdfDecoderInput* input, const cMdfDecodePlan& plan,
                                const cMdfDecodePlan::Step* steps, cCanMsg* message) {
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

  std::memset(message, 0, sizeof *message);
  if (frame.timestamp >= 0) message->timestamp = stepValue(steps, frame.timestamp, record).real();
  if (frame.busChannel >= 0)
    message->busChannel = stepValue(steps, frame.busChannel, record).byte();
  if (frame.id >= 0) message->id = stepValue(steps, frame.id, record).id();
  if (frame.ide >= 0) message->ide = stepValue(steps, frame.ide, record).flag();
  if (frame.dir >= 0) message->dir = stepValue(steps, frame.dir, record).flag();
  if (frame.edl >= 0) message->edl = stepValue(steps, frame.edl, record).flag();
  if (frame.brs >= 0) message->brs = stepValue(steps, frame.brs, record).flag();
  if (frame.esi >= 0) message->esi = stepValue(steps, frame.esi, record).flag();
  if (frame.dlc >= 0) message->dlc = stepValue(steps, frame.dlc, record).byte();
  if (frame.dataLength >= 0) {
    message->dataLength = stepValue(steps, frame.dataLength, record).byte();
    if (message->dataLength > cCanMsg_maxDataLength) message->dataLength = cCanMsg_maxDataLength;
  }
  if (bytesRule != nullptr) {
    if (bytesRule->variableLengthSource != nullptr) {
      variable.take(variableCount, message->dataBytes);
    } else {
      copyFixedBytes(*bytesRule, record, input->recordLength, message->dataBytes,
                     cCanMsg_maxDataLength);
    }
  }
  message->type = cMdfRecord_type_CAN_DataFrame;
  message->data = message->dataBytes;
  return true;
}

}  // namespace

extern "C" {

cMdfRecord_type cMdfDecoders_decodeCanDataFrame(const cMdfDecoderInput* input, cBusMsg_s* bus) {
  cCanMsg* message = &bus->can;
  if (input->plan != nullptr && input->plan->canDataFrame.straight) {
    const cMdfDecodePlan::Step* steps =
        usableSteps(input->plan, *input->rules, input->recordLength);
    if (steps != nullptr && decodeCanDataFrameStraight(input, *input->plan, steps, message)) {
      return cMdfRecord_type_CAN_DataFrame;
    }
  }
  std::memset(message, 0, sizeof *message);
  bool ok = true;
  VariableLengthCursor variable{input->variableLengthData, input->variableLengthLength};
  uint8_t scratch[cCanMsg_maxDataLength];
  // Locals, so that writing the message does not make the compiler reload them.
  const cMdfDecodeRule* rules = input->rules->data();
  const size_t ruleCount = input->rules->size();
  const uint8_t* record = input->record;
  const uint64_t recordLength = input->recordLength;
  const cMdfDecodePlan::Step* steps = usableSteps(input->plan, *input->rules, recordLength);

  for (size_t index = 0; index < ruleCount; ++index) {
    const cMdfDecodeRule& rule = rules[index];
    uint64_t byteCount = 0;
    RuleValue value;
    if (planValue(steps, index, record, &value)) {
    } else if (rule.valueKind == cMdfValueKind_byteArray) {
      if (rule.variableLengthSource != nullptr) {
        byteCount = variable.peekCount();
        if (byteCount > cCanMsg_maxDataLength) return rejectCan(message);
        variable.take(byteCount, scratch);
      } else {
        byteCount = copyFixedBytes(rule, record, recordLength, scratch, cCanMsg_maxDataLength);
      }
      value = RuleValue::of(bytesAsDouble(scratch, byteCount));
    } else {
      value = numericValue(rule, record, recordLength);
    }

    switch (rule.field) {
      case cMdfDecodeRuleField_BRS:
        message->brs = value.flag();
        break;
      case cMdfDecodeRuleField_EDL:
        message->edl = value.flag();
        break;
      case cMdfDecodeRuleField_ESI:
        message->esi = value.flag();
        break;
      case cMdfDecodeRuleField_Dir:
        message->dir = value.flag();
        break;
      case cMdfDecodeRuleField_IDE:
        message->ide = value.flag();
        break;
      case cMdfDecodeRuleField_BusChannel:
        message->busChannel = value.byte();
        break;
      case cMdfDecodeRuleField_DLC:
        message->dlc = value.byte();
        break;
      case cMdfDecodeRuleField_DataLength:
        message->dataLength = value.byte();
        break;
      case cMdfDecodeRuleField_ID:
        message->id |= value.id();
        break;
      case cMdfDecodeRuleField_Timestamp:
        message->timestamp = value.real();
        break;
      case cMdfDecodeRuleField_DataBytes:
        std::memcpy(message->dataBytes, scratch, byteCount);
        break;
      default:
        ok = false;
        break;
    }
  }

  if (!ok) return rejectCan(message);
  // The logged length is 8 bits wide; the consumers trust it to stay inside
  // the array.
  if (message->dataLength > cCanMsg_maxDataLength) message->dataLength = cCanMsg_maxDataLength;
  message->type = cMdfRecord_type_CAN_DataFrame;
  message->data = message->dataBytes;
  return cMdfRecord_type_CAN_DataFrame;
}

cMdfRecord_type cMdfDecoders_decodeCanRemoteFrame(const cMdfDecoderInput* input, cBusMsg_s* bus) {
  cCanMsg* message = &bus->can;
  std::memset(message, 0, sizeof *message);
  message->remote = true;
  bool ok = true;

  // Locals, so that writing the message does not make the compiler reload them.
  const cMdfDecodeRule* rules = input->rules->data();
  const size_t ruleCount = input->rules->size();
  const uint8_t* record = input->record;
  const uint64_t recordLength = input->recordLength;
  const cMdfDecodePlan::Step* steps = usableSteps(input->plan, *input->rules, recordLength);

  for (size_t index = 0; index < ruleCount; ++index) {
    const cMdfDecodeRule& rule = rules[index];
    const RuleValue value = ruleValue(steps, index, rule, record, recordLength);
    switch (rule.field) {
      case cMdfDecodeRuleField_BusChannel:
        message->busChannel = value.byte();
        break;
      case cMdfDecodeRuleField_DataLength:
        message->dataLength = value.byte();
        break;
      case cMdfDecodeRuleField_Dir:
        message->dir = value.flag();
        break;
      case cMdfDecodeRuleField_DLC:
        message->dlc = value.byte();
        break;
      case cMdfDecodeRuleField_ID:
        message->id |= value.id();
        break;
      case cMdfDecodeRuleField_IDE:
        message->ide = value.flag();
        break;
      case cMdfDecodeRuleField_Timestamp:
        message->timestamp = value.real();
        break;
      default:
        ok = false;
        break;
    }
  }

  if (!ok) return rejectCan(message);
  if (message->dataLength > cCanMsg_maxDataLength) message->dataLength = cCanMsg_maxDataLength;
  message->type = cMdfRecord_type_CAN_RemoteFrame;
  message->data = message->dataBytes;
  return cMdfRecord_type_CAN_RemoteFrame;
}

cMdfRecord_type cMdfDecoders_decodeCanErrorFrame(const cMdfDecoderInput* input, cBusMsg_s* bus) {
  cCanErrorMsg* message = &bus->canError;
  std::memset(message, 0, sizeof *message);
  bool ok = true;

  // Locals, so that writing the message does not make the compiler reload them.
  const cMdfDecodeRule* rules = input->rules->data();
  const size_t ruleCount = input->rules->size();
  const uint8_t* record = input->record;
  const uint64_t recordLength = input->recordLength;
  const cMdfDecodePlan::Step* steps = usableSteps(input->plan, *input->rules, recordLength);

  for (size_t index = 0; index < ruleCount; ++index) {
    const cMdfDecodeRule& rule = rules[index];
    const RuleValue value = ruleValue(steps, index, rule, record, recordLength);
    switch (rule.field) {
      case cMdfDecodeRuleField_ErrorType: {
        const uint8_t kind = value.byte();
        message->errorType = (kind >= 1 && kind <= 5) ? kind : 0;
        break;
      }
      case cMdfDecodeRuleField_Timestamp:
        message->timestamp = value.real();
        break;
      case cMdfDecodeRuleField_BusChannel:
        message->busChannel = value.byte();
        break;
      default:
        ok = false;
        break;
    }
  }

  message->data = nullptr;
  message->dataLength = 0;
  if (!ok) return cMdfRecord_type_Invalid;
  message->type = cMdfRecord_type_CAN_ErrorFrame;
  return cMdfRecord_type_CAN_ErrorFrame;
}

cMdfRecord_type cMdfDecoders_decodeLinFrame(const cMdfDecoderInput* input, cBusMsg_s* bus) {
  cLinMsg* message = &bus->lin;
  std::memset(message, 0, sizeof *message);
  bool ok = true;

  // Locals, so that writing the message does not make the compiler reload them.
  const cMdfDecodeRule* rules = input->rules->data();
  const size_t ruleCount = input->rules->size();
  const uint8_t* record = input->record;
  const uint64_t recordLength = input->recordLength;
  const cMdfDecodePlan::Step* steps = usableSteps(input->plan, *input->rules, recordLength);

  for (size_t index = 0; index < ruleCount; ++index) {
    const cMdfDecodeRule& rule = rules[index];
    // A LIN frame carries at most eight bytes: a logger never stores them
    // out of line, so a variable-length payload ends the rules here.
    if (rule.valueKind == cMdfValueKind_byteArray && rule.variableLengthSource != nullptr) break;

    // Every rule's value passes through eight scratch bytes: a byte array's
    // first bytes, or a number's double.
    uint8_t scratch[cLinMsg_maxDataLength] = {};
    RuleValue value;
    if (rule.valueKind == cMdfValueKind_byteArray) {
      copyFixedBytes(rule, record, recordLength, scratch, sizeof scratch);
      value = RuleValue::of(bytesAsDouble(scratch, sizeof scratch));
    } else {
      value = ruleValue(steps, index, rule, record, recordLength);
      const double number = value.real();
      std::memcpy(scratch, &number, sizeof number);
    }

    switch (rule.field) {
      case cMdfDecodeRuleField_LIN_BusChannel:
        message->busChannel = value.byte();
        break;
      case cMdfDecodeRuleField_LIN_DataBytes:
        std::memcpy(message->dataBytes, scratch, sizeof scratch);
        break;
      case cMdfDecodeRuleField_LIN_DataLength:
        message->dataLength = value.byte();
        break;
      case cMdfDecodeRuleField_LIN_Dir:
        message->dir = value.real() != 0.0;
        break;
      case cMdfDecodeRuleField_LIN_ID:
        message->id |= value.id();
        break;
      case cMdfDecodeRuleField_LIN_ReceivedDataByteCount:
        message->receivedDataByteCount = value.byte();
        break;
      case cMdfDecodeRuleField_Timestamp:
        message->timestamp = value.real();
        break;
      default:
        ok = false;
        break;
    }
  }

  if (!ok) {
    message->dataLength = 0;
    message->data = nullptr;
    return cMdfRecord_type_Invalid;
  }
  if (message->dataLength > cLinMsg_maxDataLength) message->dataLength = cLinMsg_maxDataLength;
  message->type = cMdfRecord_type_LIN_Frame;
  message->data = message->dataBytes;
  return cMdfRecord_type_LIN_Frame;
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
