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

#include "velquin/cMdfDecodeRule.h"

/* Whether finalization can point a record's offset field, rules[index] (a
 * channel whose values come from a VLSD channel group), at the value a walk
 * pairs with the record: a little-endian field of 32 to 64 bits inside the
 * record's recordLength bytes that shares no bit with another rule. Where it
 * cannot, the record keeps the offset the logger wrote, and the finalized
 * file reads the value found there. */
bool cMdfFinalize_canPointAt(const cMdfDecodeRule_vector& rules, size_t index,
                             uint64_t recordLength);
#endif

#endif
