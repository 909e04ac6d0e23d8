#ifndef VELQUIN_CBUSMSGKINDS_H
#define VELQUIN_CBUSMSGKINDS_H

/* The fields of each message kind, each described once. Every reader of a
 * kind (the decoders, the column decoder, the DataFrame tables, the
 * python-can view of a message) expands the kind's list with
 * macros of its own, so that adding a field is one line here (and the
 * member in the message record).
 *
 * A kind's list takes one macro per role and calls it once per field, in the
 * order of the kind's DataFrame columns:
 *
 *   ROLE(member, rule, Type, column, dtype, arrow, slot, attribute, read, decode)
 *
 *   TIME       the time stamp: the DataFrame's "TimeStamp" index
 *   FIELD      a column of its own
 *   PAYLOAD    the payload bytes, the last column
 *   HIDDEN     decoded and compared, but no column
 * (VELQUIN_SKIP passes a role over), and per field:
 *   member     the message record's member the decoders fill
 *   rule       the cMdfDecodeRuleField_ (without the prefix) whose rule
 *              fills it: one bus-logging channel name
 *   Type       the column's element type (a bool is stored as a byte)
 *   column     the DataFrame column name
 *   dtype      its numpy dtype ("datetime64[us]" for the index: the
 *              microseconds from 1970 UTC; "object" for the payload)
 *   arrow      its Arrow C data interface format ("tsn:UTC" for the time,
 *              nanoseconds from 1970 UTC; "z", binary, for the payload)
 *   slot       the member of the python-can view of a message it fills
 *              (cBusMsgFields)
 *   attribute  the python-can attribute that reads the slot, or nullptr
 *   read       how the slot is filled from the member: asIs, negated (the
 *              direction bit is set for transmitted frames, python-can's
 *              is_rx for received ones), clampedLength (the record's own
 *              payload array bounds it), requestedLength (a remote frame's)
 *   decode     how a rule's value goes into the member: store (by the
 *              member's type), storeBytes (the payload), storeErrorType
 *              (1 to 5, else 0), storeAnyNonZero (a fraction counts too)
 *
 * The CAN FD length table is cCanMsg_dlcToNob's. */

#include "velquin/cBusMsg.h"

/* Every kind's time stamp. */
#define VELQUIN_TIME_FIELD(TIME)                                                          \
  TIME(timestamp, Timestamp, double, "TimeStamp", "datetime64[us]", "tsn:UTC", timestamp, \
       "timestamp", asIs, store)

/* What CAN data and remote frames share, up to their DLC. */
#define VELQUIN_CAN_FRAME_HEAD_FIELDS(TIME, FIELD)                                             \
  VELQUIN_TIME_FIELD(TIME)                                                                     \
  FIELD(busChannel, BusChannel, uint8_t, "BusChannel", "uint8", "C", channel, "channel", asIs, \
        store)                                                                                 \
  FIELD(id, ID, uint32_t, "ID", "uint32", "I", id, "arbitration_id", asIs, store)              \
  FIELD(ide, IDE, bool, "IDE", "bool", "b", extendedId, "is_extended_id", asIs, store)         \
  FIELD(dlc, DLC, uint8_t, "DLC", "uint8", "C", dlcCode, nullptr, asIs, store)

/* CAN and CAN FD data frames (cCanMsg, remote false). */
#define VELQUIN_CAN_DATA_FRAME_FIELDS(TIME, FIELD, PAYLOAD, HIDDEN)                             \
  VELQUIN_CAN_FRAME_HEAD_FIELDS(TIME, FIELD)                                                    \
  FIELD(dataLength, DataLength, uint8_t, "DataLength", "uint8", "C", dataLength, "dlc",         \
        clampedLength, store)                                                                   \
  FIELD(dir, Dir, bool, "Dir", "bool", "b", rx, "is_rx", negated, store)                        \
  FIELD(edl, EDL, bool, "EDL", "bool", "b", fd, "is_fd", asIs, store)                           \
  FIELD(esi, ESI, bool, "ESI", "bool", "b", errorStateIndicator, "error_state_indicator", asIs, \
        store)                                                                                  \
  FIELD(brs, BRS, bool, "BRS", "bool", "b", bitrateSwitch, "bitrate_switch", asIs, store)       \
  PAYLOAD(dataBytes, DataBytes, uint8_t, "DataBytes", "object", "z", data, "data", asIs, storeBytes)

/* CAN remote frames (cCanMsg, remote true): no payload, only the length
 * they request. */
#define VELQUIN_CAN_REMOTE_FRAME_FIELDS(TIME, FIELD, PAYLOAD, HIDDEN)                   \
  VELQUIN_CAN_FRAME_HEAD_FIELDS(TIME, FIELD)                                            \
  FIELD(dataLength, DataLength, uint8_t, "DataLength", "uint8", "C", dataLength, "dlc", \
        requestedLength, store)                                                         \
  FIELD(dir, Dir, bool, "Dir", "bool", "b", rx, "is_rx", negated, store)

/* CAN error frames (cCanErrorMsg). The identifier of the frame an error hit
 * is kept when the logger gives it, but is no column. */
#define VELQUIN_CAN_ERROR_FRAME_FIELDS(TIME, FIELD, PAYLOAD, HIDDEN)                             \
  VELQUIN_TIME_FIELD(TIME)                                                                       \
  FIELD(busChannel, BusChannel, uint8_t, "BusChannel", "uint8", "C", channel, "channel", asIs,   \
        store)                                                                                   \
  FIELD(errorType, ErrorType, uint8_t, "ErrorType", "uint8", "C", errorType, "error_type", asIs, \
        storeErrorType)                                                                          \
  HIDDEN(id, ID, uint32_t, "ID", "uint32", "I", id, "arbitration_id", asIs, store)

/* LIN frames (cLinMsg). */
#define VELQUIN_LIN_FRAME_FIELDS(TIME, FIELD, PAYLOAD, HIDDEN)                                     \
  VELQUIN_TIME_FIELD(TIME)                                                                         \
  FIELD(busChannel, LIN_BusChannel, uint8_t, "BusChannel", "uint8", "C", channel, "channel", asIs, \
        store)                                                                                     \
  FIELD(id, LIN_ID, uint32_t, "ID", "uint32", "I", id, "arbitration_id", asIs, store)              \
  FIELD(receivedDataByteCount, LIN_ReceivedDataByteCount, uint8_t, "ReceivedDataBytesCount",       \
        "uint8", "C", receivedBytes, nullptr, asIs, store)                                         \
  FIELD(dataLength, LIN_DataLength, uint8_t, "DataLength", "uint8", "C", dataLength, "dlc",        \
        clampedLength, store)                                                                      \
  FIELD(dir, LIN_Dir, bool, "Dir", "bool", "b", rx, "is_rx", negated, storeAnyNonZero)             \
  PAYLOAD(dataBytes, LIN_DataBytes, uint8_t, "DataBytes", "object", "z", data, "data", asIs,       \
          storeBytes)

/* For a reader that passes a role over. */
#define VELQUIN_SKIP(...)

#endif
