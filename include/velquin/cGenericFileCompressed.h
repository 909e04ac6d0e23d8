#ifndef VELQUIN_CGENERICFILECOMPRESSED_H
#define VELQUIN_CGENERICFILECOMPRESSED_H

/* Reader of compressed containers (kind 0x22): a heatshrink bit stream behind
 * a lookahead field and a window field, optionally closed by a CRC footer over
 * the compressed bytes. */

#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileUnpack.h"
#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decompresses the whole payload in one pass, checking the footer
 * when the header announces one. The input is read, not taken over, and is
 * left at an unspecified position. Null on any failure; a missing or wrong
 * footer is logged at error level. The returned stream offers random access
 * and is positioned at the end of the payload. */
cIO_s* cGenericFile_compressed_open(cIO_s* input, const cGenericFileHeader* header);

/* The same within the limits and memory threshold of `unpack`, which carries
 * them from level to level (null: the defaults, for this input alone). The
 * copy stops as soon as the next piece would pass a limit; the reason is then
 * in the thread's reason slot. Payloads past the threshold live in an anonymous temporary
 * file, released with the returned stream. */
cIO_s* cGenericFile_compressed_openWith(cIO_s* input, const cGenericFileHeader* header,
                                        cGenericFileUnpack* unpack);

#ifdef __cplusplus
}
#endif

#endif
