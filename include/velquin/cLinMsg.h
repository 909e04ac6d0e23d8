#ifndef VELQUIN_CLINMSG_H
#define VELQUIN_CLINMSG_H

/* A decoded LIN frame; shares its first five fields with the CAN records
 * (see cCanMsg.h). */

#include "velquin/cCanMsg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { cLinMsg_maxDataLength = 8 };

typedef struct cLinMsg {
  double timestamp;
  uint32_t id;
  const uint8_t* data; /* null, or this record's own dataBytes */
  uint64_t dataLength; /* at most cLinMsg_maxDataLength */
  cMdfRecord_type type;
  bool dir;
  uint8_t busChannel;
  uint8_t receivedDataByteCount;
  uint8_t dataBytes[cLinMsg_maxDataLength];
} cLinMsg;

int cLinMsg_cmp(const cLinMsg* lhs, const cLinMsg* rhs);
void cLinMsg_clone(const cLinMsg* source, cLinMsg* destination);

/* LIN identifiers are 6 bits plus parity: the generic form keeps the low 7. */
uint32_t cLINMsg_toGenericId(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
