#ifndef VELQUIN_CBUSFRAMETIME_H
#define VELQUIN_CBUSFRAMETIME_H

/* How long one frame holds its bus, estimated from the frame formats, for the
 * bus load of the statistics.
 *
 * CAN (ISO 11898-1): the bits of the frame's fields for the identifier format
 * and the payload length, plus the worst case of the stuff bits, one after
 * every four bits of the stuffed part (start of frame to the end of the CRC,
 * floor((bits - 1) / 4)), plus CRC delimiter, acknowledge, end of frame and
 * the three bits of intermission. Real payloads stuff less, so the load is an
 * upper estimate: a classic 8-byte frame counts 135 bits (standard
 * identifier) or 160 bits (extended).
 *
 * CAN FD: the arbitration phase (start of frame to the bit-rate switch) and
 * the acknowledge, end of frame and intermission at the arbitration rate; the
 * data phase (error state indicator, DLC, payload, stuff count, CRC-17 or
 * CRC-21 with its fixed stuff bits, CRC delimiter) at the data rate when the
 * frame switches its bit rate, else at the arbitration rate. Dynamic stuff
 * bits as for CAN over start of frame to the end of the payload.
 *
 * Remote frames carry no payload whatever their DLC. Error frames count the
 * error flag, its delimiter and intermission (17 bits): the part of the frame
 * that the error destroyed is not logged. LIN frames count break, break
 * delimiter, sync and protected identifier (34 bits) and ten bits for each
 * payload byte and the checksum, at the LIN rate. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits per second. */
typedef struct cBusBitRates {
  double arbitration; /* CAN and CAN FD arbitration phase; classic CAN */
  double data;        /* CAN FD data phase of frames with BRS set */
  double lin;
} cBusBitRates;

/* 500 kbit/s, 2 Mbit/s and 19200 bit/s: the most common rates in vehicles. */
cBusBitRates cBusBitRates_default(void);

/* Bits on the bus of a classic CAN data or remote frame (worst-case stuffing),
 * for tests and documentation; payloadBytes is 0 for a remote frame. */
uint32_t cBusFrameTime_classicBits(bool extended, uint32_t payloadBytes);

/* Seconds one frame of the kind (a cMdfRecord_type) holds the bus; 0 for a
 * kind that is no frame or a rate that is not positive. */
double cBusFrameTime_seconds(int kind, bool extended, bool fd, bool bitRateSwitch,
                             uint32_t payloadBytes, const cBusBitRates* rates);

#ifdef __cplusplus
}
#endif

#endif
