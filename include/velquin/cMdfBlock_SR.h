#ifndef VELQUIN_CMDFBLOCK_SR_H
#define VELQUIN_CMDFBLOCK_SR_H

/* A sample reduction of a channel group (minimum, average and maximum per
 * interval, in a reduction data block), kept so that a save writes it back.
 * The chain lives in the channel group's list. */

#include "velquin/cMdfBlock.h"
#include "velquin/cMdfBlockPayload.h"

#ifdef __cplusplus
struct cMdfBlock_SR_t : cMdfBlock_t {
  cMdfBlockRef data;  // a reduction data block
  uint64_t cycleCount;
  double interval;
  uint8_t syncType;
  uint8_t flags;
};

struct cMdfBlock_RD_t : cMdfBlockPayload_t {};

extern "C" {
#endif

typedef struct cMdfBlock_SR_t cMdfBlock_SR_t;
typedef struct cMdfBlock_RD_t cMdfBlock_RD_t;

cMdfBlock_t* cMdfBlock_SR_ctor(void);
cMdfBlock_t* cMdfBlock_RD_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(SR)
CMDFBLOCK_DECLARE_VIEWS(RD)
#endif

#endif
