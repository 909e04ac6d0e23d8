#ifndef VELQUIN_CIO_SCOPED_H
#define VELQUIN_CIO_SCOPED_H

/* A window: the byte range [start, end) of an inner stream shown as a stream
 * of its own, with positions counted from start. Seeks are clamped into the
 * range and transfers never pass its end. The inner stream is not owned and
 * must outlive the window. */

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* end <= 0 lets the window run to the end of the inner stream. Moves the inner
 * stream to start. Null for a null inner stream or when memory runs out. */
cIO_s* cIO_scoped_ctor(cIO_s* inner, int64_t start, int64_t end);

#ifdef __cplusplus
}
#endif

#endif
