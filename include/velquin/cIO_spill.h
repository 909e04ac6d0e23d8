#ifndef VELQUIN_CIO_SPILL_H
#define VELQUIN_CIO_SPILL_H

/* Scratch space like the growable memory stream that keeps at most
 * `threshold` bytes in memory. The first write (or extending seek) that
 * would grow the content beyond that moves it to an anonymous temporary
 * file, which positional reads and writes serve from then on.
 *
 * The file never has a name another process could guess or open: it is
 * created with O_TMPFILE where the file system supports it, otherwise with
 * mkstemp and unlinked at once; mode 0600, close-on-exec. It lives as long
 * as its descriptor, so it goes with the stream's close, or with the process
 * however that ends. */

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* `directory`: where the file goes; null or "" means $TMPDIR, else /tmp. The
 * text is copied. Null when memory runs out. */
cIO_s* cIO_spill_ctor(uint64_t threshold, const char* directory);

/* Bytes of content held in memory: 0 once the stream spilled. */
uint64_t cIO_spill_memoryBytes(const cIO_s* stream);
bool cIO_spill_onDisk(const cIO_s* stream);

/* Why the last failing write or seek failed ("could not create a temporary
 * file in /x: No such file or directory"); "" when nothing failed. */
const char* cIO_spill_error(const cIO_s* stream);

#ifdef __cplusplus
}
#endif

#endif
