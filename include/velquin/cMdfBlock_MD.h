#ifndef VELQUIN_CMDFBLOCK_MD_H
#define VELQUIN_CMDFBLOCK_MD_H

/* ##MD blocks share their record and code with ##TX blocks. */
#include "velquin/cMdfBlock_TX.h"

#endif
