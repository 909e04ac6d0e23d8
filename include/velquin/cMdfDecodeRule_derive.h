#ifndef VELQUIN_CMDFDECODERULE_DERIVE_H
#define VELQUIN_CMDFDECODERULE_DERIVE_H

/* Flattening a channel group's channel tree into decode rules: one rule per
 * leaf channel, in depth-first order (a composed channel is replaced by its
 * components in their order). */

#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfDecodeRule.h"

#ifdef __cplusplus

/* The decoding layer keeps a channel group's rules beside the group (in its
 * layer slot), made on first use; a record map points at them, so the vector
 * stays in place for the group's lifetime and only its contents change. */

/* Drops the group's rules and derives them anew from its channel list. Null
 * for a null group or when memory runs out. */
cMdfDecodeRule_vector* cMdfBlock_CG_getDecodingRules(cMdfBlock_CG_t* group);

/* The group's rules as last derived, derived now if they never were. Null
 * for a null group or when memory runs out. */
const cMdfDecodeRule_vector* cMdfBlock_CG_decodingRules(const cMdfBlock_CG_t* group);

/* Drops every rule (last first) and empties the vector, keeping its place. */
void cMdfBlock_CG_dropRules(cMdfDecodeRule_vector* rules);

/* Appends the rules of one channel (its leaves if it is composed). A channel
 * met again below itself or a sibling contributes nothing the second time, so
 * a file whose composition links share channels cannot multiply the rules. */
void cMdfDecodeRule_appendFromChannel(const cMdfBlock_CN_t* channel, cMdfDecodeRule_vector* rules);

#endif

#endif
