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
 * with the messages of groups that are in order. NaN time stamps sort last.
 *
 * A filter (cMdfMessageMerge_setFilter) keeps only the messages inside a
 * time range, on some bus channels and with some identifiers. A group known
 * to be in time order is entered at the range's start by a binary search
 * over its records and left at its end, so what lies outside is never
 * decoded; every other group is filtered message by message. */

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

/* What a merge keeps. Times are offsets from the start of the measurement
 * in nanoseconds, as a message's time stamp in seconds rounded to the
 * nearest nanosecond: [start, end), each bound only where its has* is set;
 * a message whose time stamp is no number is outside every bound. */
typedef struct cMdfMessageFilter {
  bool hasStart;
  int64_t startNs;
  bool hasEnd;
  int64_t endNs;
  /* The bus channels kept (channelCount of them); null keeps every one. */
  const uint8_t* channels;
  size_t channelCount;
  /* The identifiers kept (without the extended flag), as idRangeCount
   * inclusive ranges: pairs first, last; null keeps every one. */
  const uint32_t* idRanges;
  size_t idRangeCount;
} cMdfMessageFilter;

/* The message's time stamp as a filter's offset: false when it is no
 * number or lies beyond about 292 years. */
bool cMdfMessageFilter_offsetNs(double seconds, int64_t* offsetNs);

/* kinds: the bit 1 << type of every cMdfRecord_type to yield. Only groups
 * whose record map holds one of them are walked. Null when the file is null
 * or memory runs out. Borrows the file, which must outlive the merge. */
cMdfMessageMerge* cMdfMessageMerge_ctor(cMdf* file, uint32_t kinds, cMdfMessageMerge_order order);
void cMdfMessageMerge_dtor(cMdfMessageMerge* merge);

/* Sets the filter (copied) before the first message; false when the merge
 * has started or memory runs out. */
bool cMdfMessageMerge_setFilter(cMdfMessageMerge* merge, const cMdfMessageFilter* filter);

/* The next message (its type in *type), valid until the next call; null at
 * the end, and from then on. */
const cBusMsg_s* cMdfMessageMerge_next(cMdfMessageMerge* merge, cMdfRecord_type* type);

#ifdef __cplusplus
}
#endif

#endif
