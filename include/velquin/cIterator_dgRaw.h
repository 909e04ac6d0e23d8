#ifndef VELQUIN_CITERATOR_DGRAW_H
#define VELQUIN_CITERATOR_DGRAW_H

/* An iterator over the raw records of one data group, in payload order: each
 * step yields a cMdfRawRecord (its record id and its bytes behind the id),
 * without decoding. The finalizer sorts an unsorted data group with it. */

#include "velquin/cIterator.h"
#include "velquin/cMdfBlock_DG.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cMdf cMdf;

/* Positioned at the first record; its next operation returns a pointer to a
 * cMdfRawRecord that stays valid until the next step. Borrows the data group,
 * which must outlive it. Null when the file is null or memory runs out. */
cIterator* cIterator_dgRaw_ctor(cMdf* file, cMdfBlock_DG_t* group);

#ifdef __cplusplus
}
#endif

#endif
