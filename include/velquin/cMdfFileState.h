#ifndef VELQUIN_CMDFFILESTATE_H
#define VELQUIN_CMDFFILESTATE_H

/* Whether a file was finalized by its writer and how its data groups are
 * laid out: what a reader looking at a new log wants to know first. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cMdf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cMdfFileState {
  /* The identifier says "MDF" and no finalization step is left to do; an
   * unfinished file ("UnFinMF") is read all the same, repaired in memory. */
  bool finalized;
  bool unfinishedIdentifier;
  uint16_t finalizationFlags;
  uint16_t customFinalizationFlags;
  /* Data groups, and those of them whose records interleave several channel
   * groups (or carry record ids): a logger's unsorted layout. */
  uint32_t dataGroups;
  uint32_t unsortedDataGroups;
} cMdfFileState;

/* False for a null file or when the identifier cannot be read back. */
bool cMdfFileState_of(cMdf* file, cMdfFileState* state);

#ifdef __cplusplus
}
#endif

#endif
