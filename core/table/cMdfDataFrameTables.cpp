#include "velquin/cMdfDataFrameTables.h"

#include "velquin/cMdfBlock_CG.h"

namespace velquin {
namespace table {

namespace {

// The bytes a row's payload takes in the records' fixed byte array, at most
// a CAN FD frame's 64; 8 (a classic frame's) when the payload lies elsewhere.
uint64_t payloadWidth(const cMdfRecordInfo& records) {
  if (records.rules == nullptr) return 8;
  for (const cMdfDecodeRule& rule : *records.rules) {
    if (rule.field == cMdfDecodeRuleField_DataBytes && rule.variableLengthSource == nullptr &&
        rule.valueKind == cMdfValueKind_byteArray) {
      return std::min<uint64_t>(rule.bitCount / 8, 64);
    }
  }
  return 8;
}

}  // namespace

Stated statedRows(const cMdfBlock_DG_t& group, cMdfRecord_type kind) {
  const cMdfBlock_t* data = group.data.get();
  const uint64_t payload = data ? cMdfBlockHeader_getDataSize(&data->header) : 0;
  Stated stated;
  for (const cMdfBlockRef& block : group.channelGroups) {
    const cMdfBlock_CG_t* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t(block.get());
    if (!channelGroup) continue;
    const cMdfRecordMap& records = cMdfBlock_DG_recordMap(&group);
    const auto entry = records.find(group.recordIdSize == 0 ? 0 : channelGroup->recordId);
    if (entry == records.end() || entry->second.messageType != kind) continue;
    const uint64_t recordBytes =
        group.recordIdSize + static_cast<uint64_t>(std::max(entry->second.recordLength, 1));
    const uint64_t rows = std::min(channelGroup->cycleCount, payload / recordBytes);
    stated.rows += rows;
    stated.payloadBytes += rows * payloadWidth(entry->second);
  }
  stated.rows = std::min(stated.rows, payload);
  stated.payloadBytes = std::min(stated.payloadBytes, 64 * payload);
  return stated;
}

}  // namespace table
}  // namespace velquin
