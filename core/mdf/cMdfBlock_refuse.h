#ifndef VELQUIN_CORE_MDF_CMDFBLOCK_REFUSE_H
#define VELQUIN_CORE_MDF_CMDFBLOCK_REFUSE_H

#include "velquin/cMdfBlock.h"
#include "velquin/cReason.h"

/* Records why a block cannot be loaded: its id and offset, then the cause.
 * Always false, so a kind's load can return it. */
#define cMdfBlock_refuse(block, code, ...) \
  cReason_setBlock((code), cMdfBlockType_id((block)->header.type), (block)->offset, __VA_ARGS__)

/* The same for a block known by kind and offset only. */
#define cMdfBlock_refuseAt(type, offset, code, ...) \
  cReason_setBlock((code), cMdfBlockType_id(type), (offset), __VA_ARGS__)

#endif
