#ifndef VELQUIN_CIO_BUFFER_H
#define VELQUIN_CIO_BUFFER_H

/* A read-only read-ahead buffer over an inner stream: reads and seeks that
 * stay inside the buffered window cost no call on the inner stream. The inner
 * stream must not be used by anybody else while the buffer is in use. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* With a caller buffer of size bytes, that memory is used and never released
 * by the stream; with a null buffer the storage is allocated with the stream,
 * zero-filled, its size rounded up to a multiple of 8. ownsInner makes closing
 * the buffer close the inner stream. Null for a null inner stream, a size of
 * 0, or when memory runs out. */
cIO_s* cIO_buffer_ctor(cIO_s* inner, bool ownsInner, void* buffer, uint64_t size);

/* cIO_buffer_ctor with storage of its own. */
cIO_s* cIO_bufferAlloc_ctor(cIO_s* inner, bool ownsInner, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif
