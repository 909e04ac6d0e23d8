#ifndef VELQUIN_CMDFINFLATELIMITS_H
#define VELQUIN_CMDFINFLATELIMITS_H

/* How much compressed (##DZ) data a file may ask this reader to inflate.
 *
 * A ##DZ block states its original length, and inflation refuses any block
 * that does not inflate to exactly that, so the stated lengths bound the work
 * and memory a file can cause. Opening a file refuses it, with a reason, when
 * one block states more than blockBytes (one inflated block is held in memory
 * while a walk passes through it) or all blocks together more than
 * totalBytes (a full read of the file inflates that much).
 *
 * Defaults: 16 GiB in total, 1 GiB per block. Writers compress blocks of a
 * few MiB (asammdf and python-can 4 MiB, Vector's loggers less), and a day of
 * busy CAN FD logging is a few GiB of records, so real logs stay well below;
 * a hostile file stating more is refused before anything is inflated. The
 * limits are process-wide; set them before opening a file. A source opened
 * with limits of its own (cMdfSource.h) is held to those as well. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cMdf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cMdfInflateLimits {
  uint64_t totalBytes;
  uint64_t blockBytes;
} cMdfInflateLimits;

cMdfInflateLimits cMdf_getInflateLimits(void);
/* 0 in a field keeps its current value. */
void cMdf_setInflateLimits(cMdfInflateLimits limits);
/* False, with the reason in the thread's slot, when the ##DZ blocks of the
 * opened file state more than the limits allow (0 in a field allows none). */
bool cMdf_checkInflateLimits(const cMdf* file, cMdfInflateLimits limits);

#ifdef __cplusplus
}
#endif

#endif
