#ifndef VELQUIN_CMDFDECODERULE_H
#define VELQUIN_CMDFDECODERULE_H

/* The flattened view of a channel tree that the message decoders work from:
 * one rule per leaf channel, and per channel group the record information a
 * data group's record map keeps under the group's record id. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cMdfConversionRule.h"
#include "velquin/cMdfRecord_type.h"
#include "velquin/cReason.h"

#ifdef __cplusplus
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cMdfBlock_t cMdfBlock_t;
typedef struct cMdfDecoderInput cMdfDecoderInput;
typedef union cBusMsg_s cBusMsg_s;

/* Decodes one record in place into the message; returns its message type, or
 * cMdfRecord_type_Invalid when the record gave no message. */
typedef cMdfRecord_type (*cMdfDecoderFn)(const cMdfDecoderInput* input, cBusMsg_s* message);

typedef enum cMdfValueKind_t {
  cMdfValueKind_unsigned = 0,
  cMdfValueKind_byteArray = 1,
  cMdfValueKind_float = 2
} cMdfValueKind_t;

typedef enum cMdfDecodeRuleField_t {
  cMdfDecodeRuleField_none = 0,
  cMdfDecodeRuleField_BRS = 1,
  cMdfDecodeRuleField_BusChannel = 2,
  cMdfDecodeRuleField_DataBytes = 3,
  cMdfDecodeRuleField_DataLength = 4,
  cMdfDecodeRuleField_Dir = 5,
  cMdfDecodeRuleField_DLC = 6,
  cMdfDecodeRuleField_EDL = 7,
  cMdfDecodeRuleField_ErrorType = 8,
  cMdfDecodeRuleField_ESI = 9,
  cMdfDecodeRuleField_ID = 10,
  cMdfDecodeRuleField_IDE = 11,
  cMdfDecodeRuleField_LIN_BusChannel = 12,
  cMdfDecodeRuleField_LIN_DataBytes = 13,
  cMdfDecodeRuleField_LIN_DataLength = 14,
  cMdfDecodeRuleField_LIN_Dir = 15,
  cMdfDecodeRuleField_LIN_ID = 16,
  cMdfDecodeRuleField_LIN_ReceivedDataByteCount = 17,
  cMdfDecodeRuleField_Timestamp = 18
} cMdfDecodeRuleField_t;

#ifdef __cplusplus
}

struct cMdfDecodeRule {
  uint64_t bitOffset;  // first bit of the field in the record
  uint64_t bitCount;
  cMdfValueKind_t valueKind;
  bool littleEndian;
  cMdfConversionRule conversion;  // owned
  std::string name;
  cMdfDecodeRuleField_t field;
  // The block at a VLSD channel's data link (signal data or VLSD channel
  // group), borrowed from the channel tree; null for every other channel.
  const cMdfBlock_t* variableLengthSource;
  // A virtual channel has no bits in the record: its value is the record's
  // index within its channel group, through the conversion.
  bool fromRecordIndex;
  // The group's time master found by channel type and sync type (whatever
  // its name); it wins over a channel that is only named "Timestamp".
  bool timeMaster;
  // The channel's data type is one the rule cannot read as stored (kept as
  // the file's byte for saying why).
  bool unsupportedDataType;
  uint8_t fileDataType;
  // Not a field but a channel's invalidation bit (bitOffset: its place in
  // the record, behind the data bytes): a record that sets it gives no message.
  bool invalidates;
};

using cMdfDecodeRule_vector = std::vector<cMdfDecodeRule>;

/* The rules worked out for fast decoding (internal to the decoders). */
struct cMdfDecodePlan;

struct cMdfRecordInfo {
  uint64_t recordId;
  int32_t recordLength;                // bytes behind the record id; -1 for a VLSD group
  const cMdfDecodeRule_vector* rules;  // borrowed from the channel group; null for VLSD
  cMdfDecoderFn decoder;               // null for a VLSD group
  cMdfRecord_type messageType;
  std::shared_ptr<const cMdfDecodePlan> plan;  // null: decode by the rules alone
};

/* A data group's record id -> record information of its channel groups. */
using cMdfRecordMap = std::unordered_map<uint64_t, cMdfRecordInfo>;

/* Why a data group's records, or some of them, give no message: one sentence
 * per cause, naming the block (and channel) it comes from. */
struct cMdfDecodeNotes {
  std::vector<cReason> reasons;
  bool logged = false; /* said once, when the group's records are first walked */
  /* Records flagged invalid are said once, when the first one is skipped:
   * many writers reserve invalidation bits they never set. */
  bool invalidSkipLogged = false;
};

/* Every field zero: an unsigned big-endian rule with the identity
 * conversion, an empty name, field none and no variable-length source. */
bool cMdfDecodeRule_init(cMdfDecodeRule* rule);
/* Releases the name's storage and the conversion's payload. */
void cMdfDecodeRule_drop(cMdfDecodeRule* rule);
/* Own name and conversion; the variable-length source is shared. */
cMdfDecodeRule cMdfDecodeRule_clone(const cMdfDecodeRule& rule);
/* Sets the field from the name by the exact bus-logging channel names. */
void cMdfDecodeRule_mapName(cMdfDecodeRule* rule);

bool cMdfRecordInfo_init(cMdfRecordInfo* info);
void cMdfRecordInfo_drop(cMdfRecordInfo* info);
cMdfRecordInfo cMdfRecordInfo_clone(cMdfRecordInfo info);

#endif

#endif
