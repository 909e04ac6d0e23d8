#ifndef VELQUIN_CORE_MDF_CMDFBLOCK_KINDS_H
#define VELQUIN_CORE_MDF_CMDFBLOCK_KINDS_H

#include "velquin/cMdfBlock.h"

/* A new, empty block of the kind; null for a kind that cannot be constructed
 * (unknown, or not built into this reader) or when memory runs out. */
cMdfBlock_t* cMdfBlock_constructKind(cMdfBlockType_t type);

/* Kinds whose link 0 is the next sibling of a chain held in the parent's
 * list. The loader walks such chains in a loop instead of recursing. */
bool cMdfBlock_kindIsChained(cMdfBlockType_t type);

#endif
