#ifndef VELQUIN_CMDFRECORD_TYPE_H
#define VELQUIN_CMDFRECORD_TYPE_H

/* The kind of a decoded bus record; the values are stored per channel group
 * and selected by callers, so they are fixed. */

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cMdfRecord_type {
  cMdfRecord_type_Generic = 0,
  cMdfRecord_type_CAN_DataFrame = 1,
  cMdfRecord_type_CAN_RemoteFrame = 2,
  cMdfRecord_type_CAN_ErrorFrame = 3,
  cMdfRecord_type_LIN_Frame = 4,
  cMdfRecord_type_LIN_ChecksumError = 5,
  cMdfRecord_type_LIN_ReceiveError = 6,
  cMdfRecord_type_LIN_SyncError = 7,
  cMdfRecord_type_LIN_TransmissionError = 8,
  cMdfRecord_type_Invalid = 9
} cMdfRecord_type;

#ifdef __cplusplus
}
#endif

#endif
