#include "velquin/cMdfDecodeRule.h"

#include <cstring>

namespace {

struct NamedField {
  const char* name;
  cMdfDecodeRuleField_t field;
};

// The channel names bus loggers give the fields of their event groups. Only
// an exact match counts: the LIN error groups' channels map to nothing, and
// a channel that maps to nothing is passed over by the decoders.
constexpr NamedField kFieldByName[] = {
    {"Timestamp", cMdfDecodeRuleField_Timestamp},
    {"CAN_DataFrame.BRS", cMdfDecodeRuleField_BRS},
    {"CAN_DataFrame.BusChannel", cMdfDecodeRuleField_BusChannel},
    {"CAN_DataFrame.DataBytes", cMdfDecodeRuleField_DataBytes},
    {"CAN_DataFrame.DataLength", cMdfDecodeRuleField_DataLength},
    {"CAN_DataFrame.Dir", cMdfDecodeRuleField_Dir},
    {"CAN_DataFrame.DLC", cMdfDecodeRuleField_DLC},
    {"CAN_DataFrame.EDL", cMdfDecodeRuleField_EDL},
    {"CAN_DataFrame.ESI", cMdfDecodeRuleField_ESI},
    {"CAN_DataFrame.ID", cMdfDecodeRuleField_ID},
    {"CAN_DataFrame.IDE", cMdfDecodeRuleField_IDE},
    {"CAN_RemoteFrame.BusChannel", cMdfDecodeRuleField_BusChannel},
    {"CAN_RemoteFrame.DataLength", cMdfDecodeRuleField_DataLength},
    {"CAN_RemoteFrame.Dir", cMdfDecodeRuleField_Dir},
    {"CAN_RemoteFrame.DLC", cMdfDecodeRuleField_DLC},
    {"CAN_RemoteFrame.ID", cMdfDecodeRuleField_ID},
    {"CAN_RemoteFrame.IDE", cMdfDecodeRuleField_IDE},
    {"CAN_ErrorFrame.BusChannel", cMdfDecodeRuleField_BusChannel},
    // An error frame may log the identifier it hit; its other optional
    // components (IDE, DLC, payload, flags) have no field in the message.
    {"CAN_ErrorFrame.ID", cMdfDecodeRuleField_ID},
    {"CAN_ErrorFrame.ErrorType", cMdfDecodeRuleField_ErrorType},
    {"LIN_Frame.BusChannel", cMdfDecodeRuleField_LIN_BusChannel},
    {"LIN_Frame.DataBytes", cMdfDecodeRuleField_LIN_DataBytes},
    {"LIN_Frame.DataLength", cMdfDecodeRuleField_LIN_DataLength},
    {"LIN_Frame.Dir", cMdfDecodeRuleField_LIN_Dir},
    {"LIN_Frame.ID", cMdfDecodeRuleField_LIN_ID},
    {"LIN_Frame.ReceivedDataByteCount", cMdfDecodeRuleField_LIN_ReceivedDataByteCount},
};

}  // namespace

bool cMdfDecodeRule_init(cMdfDecodeRule* rule) {
  if (rule == nullptr) return false;
  rule->bitOffset = 0;
  rule->bitCount = 0;
  rule->valueKind = cMdfValueKind_unsigned;
  rule->littleEndian = false;
  rule->conversion = cMdfConversionRule{nullptr, nullptr};
  rule->name.clear();
  rule->field = cMdfDecodeRuleField_none;
  rule->variableLengthSource = nullptr;
  rule->fromRecordIndex = false;
  rule->timeMaster = false;
  rule->unsupportedDataType = false;
  rule->fileDataType = 0;
  rule->invalidates = false;
  return true;
}

void cMdfDecodeRule_drop(cMdfDecodeRule* rule) {
  if (rule == nullptr) return;
  std::string().swap(rule->name);
  cMdfConversionRule_drop(&rule->conversion);
  rule->conversion = cMdfConversionRule{nullptr, nullptr};
}

cMdfDecodeRule cMdfDecodeRule_clone(const cMdfDecodeRule& rule) {
  cMdfDecodeRule copy = rule;
  copy.conversion = cMdfConversionRule_clone(rule.conversion);
  return copy;
}

void cMdfDecodeRule_mapName(cMdfDecodeRule* rule) {
  if (rule == nullptr) return;
  rule->field = cMdfDecodeRuleField_none;
  for (const NamedField& entry : kFieldByName) {
    if (rule->name == entry.name) {
      rule->field = entry.field;
      return;
    }
  }
}
