#ifndef VELQUIN_CIO_MEMORYALLOC_H
#define VELQUIN_CIO_MEMORYALLOC_H

/* A growable in-memory stream: scratch space that is written like a file and
 * then read back. It owns its storage and releases it on close. */

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An empty stream (no storage yet); null when memory runs out. */
cIO_s* cIO_memoryAlloc_ctor(void);

#ifdef __cplusplus
}
#endif

#endif
