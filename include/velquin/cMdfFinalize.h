#ifndef VELQUIN_CMDFFINALIZE_H
#define VELQUIN_CMDFFINALIZE_H

/* Turns an unfinished MDF file, as a logger leaves it, or a finalized but
 * unsorted one, into a finalized and sorted one, in memory: every unsorted
 * data group, whatever the finalization flags say, becomes one sorted data
 * group per channel group, each with its own data block; the values of VLSD
 * channel groups move into signal data blocks that their channels link to;
 * cycle counts are recomputed and the finalization flags for cycle counts and
 * VLSD data bytes are cleared. cMdf_save then writes the result. */

#include <stdbool.h>

#include "velquin/cMdf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True when done, also when the file was already finalized and sorted
 * (nothing changes then). False for a null file, and when memory ran out: the tree may then be
 * half converted and must not be saved. The file's stream must stay open: the
 * data blocks of sorted data groups are still read from it. */
bool cMdf_finalizeAndSort(cMdf* file);

#ifdef __cplusplus
}
#endif

#endif
