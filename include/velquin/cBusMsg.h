#ifndef VELQUIN_CBUSMSG_H
#define VELQUIN_CBUSMSG_H

/* Any decoded bus event. The type field, read through any member, says which
 * member is valid: 1 and 2 cCanMsg, 3 cCanErrorMsg, 4 cLinMsg. */

#include "velquin/cCanMsg.h"
#include "velquin/cLinMsg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef union cBusMsg_s {
  cCanMsg can;
  cCanErrorMsg canError;
  cLinMsg lin;
} cBusMsg_s;

#ifdef __cplusplus
}
#endif

#endif
