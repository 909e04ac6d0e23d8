#ifndef VELQUIN_CGENERICFILECOMPRESSED_H
#define VELQUIN_CGENERICFILECOMPRESSED_H

/* Reader of compressed containers (kind 0x22): a heatshrink bit stream behind
 * a lookahead field and a window field, optionally closed by a CRC footer over
 * the compressed bytes. */

#include "velquin/cGenericFile.h"
#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decompresses the whole payload into memory in one pass, checking the footer
 * when the header announces one. The input is read, not taken over, and is
 * left at an unspecified position. Null on any failure; a missing or wrong
 * footer is logged at error level. The returned stream offers random access
 * and is positioned at the end of the payload. */
cIO_s* cGenericFile_compressed_open(cIO_s* input, const cGenericFileHeader* header);

#ifdef __cplusplus
}
#endif

#endif
