#ifndef VELQUIN_BINDING_CBUSMSGFIELDS_H
#define VELQUIN_BINDING_CBUSMSGFIELDS_H

// The fields of a held message in one shape for every kind, as python-can
// names them: what the attributes read, what equality and the hash compare.

#include <cstdint>

#include "cBusMsgWrapper.h"

struct cBusMsgFields {
  int kind;  // cMdfRecord_type: CAN data, CAN remote, CAN error or LIN frame
  double timestamp;
  uint32_t id;
  const uint8_t* data;
  uint64_t dataLength;
  bool extendedId;
  bool fd;
  bool bitrateSwitch;
  bool errorStateIndicator;
  bool rx;
  uint8_t channel;
  uint8_t dlcCode;        // the logged DLC of CAN frames, 0 otherwise
  uint8_t receivedBytes;  // LIN: the bytes received, 0 otherwise
  uint32_t errorType;     // CAN error frames, 0 otherwise
  // The measurement's start, which the absolute time adds to timestamp; not
  // part of the content that equality compares.
  uint64_t startTimeNs;
};

cBusMsgFields fieldsOf(const cBusMsgWrapper::Record& record);

// Equal content: kind, time, id, payload and every flag. Equal time stamps
// compare as numbers (0.0 equals -0.0), NaN equals NaN, so that equality
// stays reflexive.
bool sameContent(const cBusMsgFields& lhs, const cBusMsgFields& rhs);
// Agrees with sameContent.
Py_hash_t contentHash(const cBusMsgFields& fields);

// The attribute descriptors of the message type (a null-terminated table).
PyGetSetDef* busMsgGetSetTable();

#endif
