#ifndef VELQUIN_CCANMSG_H
#define VELQUIN_CCANMSG_H

/* Decoded bus events are plain fixed-size records that own no heap memory: the
 * payload lives inside the record, so a copy is a self-contained value. Every
 * record begins with the same five fields (timestamp, id, data, dataLength,
 * type), so a consumer can read them through any member of cBusMsg_s. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cMdfRecord_type.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { cCanMsg_maxDataLength = 64 };

/* CAN and CAN FD data frames, and remote frames (remote set). */
typedef struct cCanMsg {
  double timestamp;    /* seconds from the start of the measurement */
  uint32_t id;         /* 11 or 29 bit identifier, without the IDE flag */
  const uint8_t* data; /* null, or this record's own dataBytes */
  uint64_t dataLength; /* at most cCanMsg_maxDataLength */
  cMdfRecord_type type;
  bool ide;
  bool dir;
  bool edl;
  bool esi;
  bool brs;
  bool remote;
  uint8_t busChannel;
  uint8_t dlc;
  uint8_t dataBytes[cCanMsg_maxDataLength];
} cCanMsg;

typedef struct cCanErrorMsg {
  double timestamp;
  uint32_t id;         /* always 0 */
  const uint8_t* data; /* always null */
  uint64_t dataLength; /* always 0 */
  cMdfRecord_type type;
  uint8_t busChannel;
  uint32_t errorType; /* 1 to 5 as logged, 0 for anything else */
} cCanErrorMsg;

/* Order by timestamp only: -1 when lhs is earlier, 1 when later, else 0 (NaN
 * compares 0 with anything). */
int cCanMsg_cmp(const cCanMsg* lhs, const cCanMsg* rhs);
int cCanErrorMsg_cmp(const cCanErrorMsg* lhs, const cCanErrorMsg* rhs);

/* Copy into caller storage; the copy's data points into the copy. The
 * destination's type and the tail of its dataBytes are left as they were. */
void cCanMsg_clone(const cCanMsg* source, cCanMsg* destination);
void cCanErrorMsg_clone(const cCanErrorMsg* source, cCanErrorMsg* destination);

/* Payload bytes for a CAN / CAN FD data length code (low four bits only). */
uint8_t cCanMsg_dlcToNob(uint8_t dlc);

/* Extended ids get bit 31 set; standard ids keep their low 11 bits. */
uint32_t cCANMsg_toGenericId(bool ide, uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
