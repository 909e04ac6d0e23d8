#ifndef VELQUIN_CBUSMSGKINDS_H
#define VELQUIN_CBUSMSGKINDS_H

/* The fields of each message kind, each described once. Every reader of a
 * kind (the decoders, the column decoder, the DataFrame tables, the
 * python-can view of a message) expands the kind's list with
 * a macro of its own, so that adding a field is one line here (and the
 * member in the message record).
 *
 * One line per field, in the order of the kind's DataFrame columns:
 *
 *   X(role, member, rule, Type, column, dtype, arrow, slot, attribute, read, decode)
 *
 *   role       time     the time stamp: the DataFrame's "TimeStamp" index
 *              field    a column of its own
 *              payload  the payload bytes, the last column
 *              hidden   decoded and compared, but no column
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
 *              (cBusMsgFields), or none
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

/* CAN and CAN FD data frames (cCanMsg, remote false). */
#define VELQUIN_CAN_DATA_FRAME_FIELDS(X)                                                           \
  X(time, timestamp, Timestamp, double, "TimeStamp", "datetime64[us]", "tsn:UTC", timestamp,       \
    "timestamp", asIs, store)                                                                      \
  X(field, busChannel, BusChannel, uint8_t, "BusChannel", "uint8", "C", channel, "channel", asIs,  \
    store)                                                                                         \
  X(field, id, ID, uint32_t, "ID", "uint32", "I", id, "arbitration_id", asIs, store)               \
  X(field, ide, IDE, bool, "IDE", "bool", "b", extendedId, "is_extended_id", asIs, store)          \
  X(field, dlc, DLC, uint8_t, "DLC", "uint8", "C", dlcCode, nullptr, asIs, store)                  \
  X(field, dataLength, DataLength, uint8_t, "DataLength", "uint8", "C", dataLength, "dlc",         \
    clampedLength, store)                                                                          \
  X(field, dir, Dir, bool, "Dir", "bool", "b", rx, "is_rx", negated, store)                        \
  X(field, edl, EDL, bool, "EDL", "bool", "b", fd, "is_fd", asIs, store)                           \
  X(field, esi, ESI, bool, "ESI", "bool", "b", errorStateIndicator, "error_state_indicator", asIs, \
    store)                                                                                         \
  X(field, brs, BRS, bool, "BRS", "bool", "b", bitrateSwitch, "bitrate_switch", asIs, store)       \
  X(payload, dataBytes, DataBytes, uint8_t, "DataBytes", "object", "z", data, "data", asIs,        \
    storeBytes)

/* CAN remote frames (cCanMsg, remote true): no payload, only the length
 * they request. */
#define VELQUIN_CAN_REMOTE_FRAME_FIELDS(X)                                                        \
  X(time, timestamp, Timestamp, double, "TimeStamp", "datetime64[us]", "tsn:UTC", timestamp,      \
    "timestamp", asIs, store)                                                                     \
  X(field, busChannel, BusChannel, uint8_t, "BusChannel", "uint8", "C", channel, "channel", asIs, \
    store)                                                                                        \
  X(field, id, ID, uint32_t, "ID", "uint32", "I", id, "arbitration_id", asIs, store)              \
  X(field, ide, IDE, bool, "IDE", "bool", "b", extendedId, "is_extended_id", asIs, store)         \
  X(field, dlc, DLC, uint8_t, "DLC", "uint8", "C", dlcCode, nullptr, asIs, store)                 \
  X(field, dataLength, DataLength, uint8_t, "DataLength", "uint8", "C", dataLength, "dlc",        \
    requestedLength, store)                                                                       \
  X(field, dir, Dir, bool, "Dir", "bool", "b", rx, "is_rx", negated, store)

/* CAN error frames (cCanErrorMsg). The identifier of the frame an error hit
 * is kept when the logger gives it, but is no column. */
#define VELQUIN_CAN_ERROR_FRAME_FIELDS(X)                                                         \
  X(time, timestamp, Timestamp, double, "TimeStamp", "datetime64[us]", "tsn:UTC", timestamp,      \
    "timestamp", asIs, store)                                                                     \
  X(field, busChannel, BusChannel, uint8_t, "BusChannel", "uint8", "C", channel, "channel", asIs, \
    store)                                                                                        \
  X(field, errorType, ErrorType, uint8_t, "ErrorType", "uint8", "C", errorType, "error_type",     \
    asIs, storeErrorType)                                                                         \
  X(hidden, id, ID, uint32_t, "ID", "uint32", "I", id, "arbitration_id", asIs, store)

/* LIN frames (cLinMsg). */
#define VELQUIN_LIN_FRAME_FIELDS(X)                                                             \
  X(time, timestamp, Timestamp, double, "TimeStamp", "datetime64[us]", "tsn:UTC", timestamp,    \
    "timestamp", asIs, store)                                                                   \
  X(field, busChannel, LIN_BusChannel, uint8_t, "BusChannel", "uint8", "C", channel, "channel", \
    asIs, store)                                                                                \
  X(field, id, LIN_ID, uint32_t, "ID", "uint32", "I", id, "arbitration_id", asIs, store)        \
  X(field, receivedDataByteCount, LIN_ReceivedDataByteCount, uint8_t, "ReceivedDataBytesCount", \
    "uint8", "C", receivedBytes, nullptr, asIs, store)                                          \
  X(field, dataLength, LIN_DataLength, uint8_t, "DataLength", "uint8", "C", dataLength, "dlc",  \
    clampedLength, store)                                                                       \
  X(field, dir, LIN_Dir, bool, "Dir", "bool", "b", rx, "is_rx", negated, storeAnyNonZero)       \
  X(payload, dataBytes, LIN_DataBytes, uint8_t, "DataBytes", "object", "z", data, "data", asIs, \
    storeBytes)

/* For a reader that takes the roles apart: with
 *   #define COLUMN(role, ...) VELQUIN_BY_ROLE(COLUMN, role, __VA_ARGS__)
 * a line expands as COLUMN_time(...), COLUMN_field(...), COLUMN_payload(...)
 * or COLUMN_hidden(...), each of which the reader defines (empty for the
 * roles it passes over). */
#define VELQUIN_BY_ROLE(reader, role, ...) reader##_##role(__VA_ARGS__)
/* For a reader that passes a role over. */
#define VELQUIN_SKIP(...)

#endif
