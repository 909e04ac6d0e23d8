#ifndef VELQUIN_CIO_VIEW_H
#define VELQUIN_CIO_VIEW_H

/* Bytes of a stream that already lie in memory, lent without a copy: those of
 * a file mapped for reading, of a memory stream, or of either behind a
 * read-ahead buffer. Walks over large blocks read them in place this way and
 * fall back to cIO_read where a stream lends nothing. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The byte at offset and, in *available, how many follow it contiguously up to
 * the end of the stream's bytes (at least 1; a mapped file lends a few MiB at
 * a time, mapped in ahead: ask again behind them). Null, *available 0, when the
 * stream holds no bytes in memory or offset is at or past their end. The
 * stream's position does not move. The bytes stay valid until the stream is
 * closed; a memory stream's only until it is next written. */
const uint8_t* cIO_view(const cIO_s* stream, uint64_t offset, uint64_t* available);

/* Whether cIO_view lends the stream's bytes: a read from it is one copy out
 * of memory, so that a read-ahead buffer over it would only copy twice. Asks
 * without mapping anything in. */
bool cIO_holdsInMemory(const cIO_s* stream);

#ifdef __cplusplus
}
#endif

#endif
