#ifndef VELQUIN_CMDFBLOCK_CG_H
#define VELQUIN_CMDFBLOCK_CG_H

/* A channel group: one kind of record of a data group (its record id and
 * size, how many were written) and the channels that make up a record. In a
 * bus log each channel group is one bus event type. */

#include <stdbool.h>

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include "velquin/cMdfBlockLayerState.h"

struct cMdfBlock_CG_t : cMdfBlock_t {
  cdeq_cMdfBlockP channels;  // file order
  cMdfBlockRef acquisitionName;
  cMdfBlockRef acquisitionSource;
  cMdfBlockRef comment;
  cdeq_cMdfBlockP sampleReductions;
  uint64_t recordId;
  uint64_t cycleCount;
  uint16_t flags;
  uint16_t pathSeparator;
  uint32_t dataBytes;             // record length without record id and invalidation bytes
  uint32_t invalidationBytes;     // behind the data bytes
  bool vlsd;                      // bit 0 of flags: holds another group's variable-length values
  cMdfBlockLayerSlot layerState;  // the decoding rules of its channels
};

extern "C" {
#endif

typedef struct cMdfBlock_CG_t cMdfBlock_CG_t;
typedef struct cMdfBlock_CG_t cMdfBlock_CG;

cMdfBlock_t* cMdfBlock_CG_ctor(void);
bool cMdfBlock_CG_isVLSD(const cMdfBlock_CG_t* group);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(CG)
#endif

#endif
