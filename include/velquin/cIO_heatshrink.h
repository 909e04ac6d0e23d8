#ifndef VELQUIN_CIO_HEATSHRINK_H
#define VELQUIN_CIO_HEATSHRINK_H

/* A read-only, forward-only stream that decompresses a heatshrink bit stream
 * pulled from a source stream. */

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The source is not owned and not moved: reading starts at its current
 * position. Null for a null source, no memory, or window/lookahead bits the
 * decoder refuses. tell, seek and write answer -1. */
cIO_s* cIO_heatshrink_open(cIO_s* source, int window_bits, int lookahead_bits);

#ifdef __cplusplus
}
#endif

#endif
