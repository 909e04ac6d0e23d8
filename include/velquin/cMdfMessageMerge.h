#ifndef VELQUIN_CMDFMESSAGEMERGE_H
#define VELQUIN_CMDFMESSAGEMERGE_H

/* The bus messages of every data group of a file as one time-ordered
 * stream, decoded one at a time:

 *   cMdfMessageMerge* merge = cMdfMessageMerge_ctor(file, kinds, order);
 *   cMdfRecord_type type;
 *   for (const cBusMsg_s* m; (m = cMdfMessageMerge_next(merge, &type));) use(m);
 *   cMdfMessageMerge_dtor(merge);

 * Each data group is walked lazily by its own message container; a k-way
 * merge picks the earliest head, ties in data-group order. A group that has
 * to be sorted is read once for an index of time and record position (16
 * bytes a message) and then walked in index order, so memory does not grow
 * with the messages of groups that are in order. NaN time stamps sort last. */

#include <math.h>
#include <stdbool.h>
#include <stdint.h>

#include "velquin/cBusMsg.h"
#include "velquin/cMdf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cMdfMessageMerge cMdfMessageMerge;

/* Which data groups are sorted before they are merged. */
typedef enum cMdfMessageMerge_order {
  /* Groups whose records interleave several channel groups; others keep
   * their record order. */
  cMdfMessageMerge_sortInterleaved = 0,
  /* Every group whose time stamps decrease somewhere (NaN ignored); finding
   * out reads each group once before its first message. */
  cMdfMessageMerge_sortOutOfOrder = 1
} cMdfMessageMerge_order;

/* The merge's order of two time stamps, for callers that order messages
 * themselves: NaN last, so that the order stays a strict weak one. */
static inline bool cMdfMessageMerge_earlier(double lhs, double rhs) {
  return !isnan(lhs) && (isnan(rhs) || lhs < rhs);
}

/* kinds: the bit 1 << type of every cMdfRecord_type to yield. Only groups
 * whose record map holds one of them are walked. Null when the file is null
 * or memory runs out. Borrows the file, which must outlive the merge. */
cMdfMessageMerge* cMdfMessageMerge_ctor(cMdf* file, uint32_t kinds, cMdfMessageMerge_order order);
void cMdfMessageMerge_dtor(cMdfMessageMerge* merge);

/* The next message (its type in *type), valid until the next call; null at
 * the end, and from then on. */
const cBusMsg_s* cMdfMessageMerge_next(cMdfMessageMerge* merge, cMdfRecord_type* type);

#ifdef __cplusplus
}
#endif

#endif
