#ifndef VELQUIN_CMDFBLOCK_CG_RULES_H
#define VELQUIN_CMDFBLOCK_CG_RULES_H

/* Flattening a channel group's channel tree into decode rules: one rule per
 * leaf channel, in depth-first order (a composed channel is replaced by its
 * components in their order). */

#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfDecodeRule.h"

#ifdef __cplusplus

/* Drops the group's rules and derives them anew from its channel list; the
 * vector keeps its place. Null for a null group. */
cMdfDecodeRule_vector* cMdfBlock_CG_getDecodingRules(cMdfBlock_CG_t* group);

/* Appends the rules of one channel (its leaves if it is composed). A channel
 * met again below itself or a sibling contributes nothing the second time, so
 * a file whose composition links share channels cannot multiply the rules. */
void cMdfDecodeRule_appendFromChannel(const cMdfBlock_CN_t* channel, cMdfDecodeRule_vector* rules);

#endif

#endif
