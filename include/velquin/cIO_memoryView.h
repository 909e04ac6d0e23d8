#ifndef VELQUIN_CIO_MEMORYVIEW_H
#define VELQUIN_CIO_MEMORYVIEW_H

/* A read-only stream over bytes the caller holds (a Python bytes object, a
 * mapped file): nothing is copied, and the bytes must stay unchanged and
 * alive until the stream is closed. Writes fail; a seek beyond the end
 * succeeds, as in a file, and reads there give nothing. */

#include <stdint.h>

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Null when memory runs out, or for null data with a size above 0. */
cIO_s* cIO_memoryView_ctor(const void* data, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif
