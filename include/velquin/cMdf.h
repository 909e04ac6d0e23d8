#ifndef VELQUIN_CMDF_H
#define VELQUIN_CMDF_H

/* An opened MDF file: the stream it was read from (borrowed: the caller keeps
 * it open while the handle and anything made from it lives) and the root of
 * its block tree. */

#include <stdbool.h>

#include "velquin/cIO.h"
#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cMdf {
  cIO_s* stream;
  carc_cMdfBlock root; /* the identification block */
} cMdf;

/* Loads the whole tree; for an unfinished file whose last data block has no
 * recorded length, lets that block run to the end of the stream (in memory
 * only). Null for a null stream or a file that cannot be loaded; the stream
 * stays open either way. */
cMdf* cMdf_open(cIO_s* stream);
/* Releases the tree (unless referenced elsewhere) and the handle, never the
 * stream. */
void cMdf_close(cMdf* file);
/* The start time in seconds since 1970 as stored (UTC); with stored false the
 * time-zone and daylight-saving offsets are added. 0.0 for null. */
double cMdf_getStartTime(const cMdf* file, bool stored);
/* Writes the tree to the stream, which must stand at offset 0. False when any
 * block could not be written. */
bool cMdf_save(const cMdf* file, cIO_s* stream);

#ifdef __cplusplus
}

/* The header block's data groups in file order, borrowed from the tree; null
 * for a null handle. */
cdeq_cMdfBlockP* cMdf_getDataGroups(cMdf* file);
/* The header block's attachments (cMdfBlock_AT_t) in file order, borrowed
 * from the tree; null for a null handle. */
const cdeq_cMdfBlockP* cMdf_getAttachments(const cMdf* file);
#endif

#endif
