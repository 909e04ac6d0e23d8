#ifndef VELQUIN_CORE_MDF_CMDFSTORAGE_H
#define VELQUIN_CORE_MDF_CMDFSTORAGE_H

// What the storage kinds (##DL, ##HL, ##DZ) share: they are written back as
// one plain data or signal-data block holding the bytes they lead to, so a
// saved file links to no list or compressed block and every link stays
// valid whatever order the saver writes blocks in.

#include "velquin/cMdfBlock.h"

bool cMdfStorage_saveAsPlain(cMdfBlock_t* block, cMdfBlockSaveContext* context);

#endif
