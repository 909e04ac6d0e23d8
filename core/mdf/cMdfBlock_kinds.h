#ifndef VELQUIN_CORE_MDF_CMDFBLOCK_KINDS_H
#define VELQUIN_CORE_MDF_CMDFBLOCK_KINDS_H

#include "velquin/cMdfBlock.h"

struct cMdfBlockKindRow {
  const char* id;  // "##DG" and so on; "" for the identification block
  /* The header a new block of the kind starts with: the smallest length a
   * block of the kind may state, and the links every block of it has. */
  cMdfBlockHeader smallest;
  cMdfBlock_t* (*ctor)();
};

/* The kind's row; null for none and unknown kinds. */
const cMdfBlockKindRow* cMdfBlock_findKind(cMdfBlockType_t type);

/* A new, empty block of the kind; null for a kind that cannot be constructed
 * (unknown, or not built into this reader) or when memory runs out. */
cMdfBlock_t* cMdfBlock_constructKind(cMdfBlockType_t type);

#endif
