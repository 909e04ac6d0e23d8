#ifndef VELQUIN_CIO_CRC32_H
#define VELQUIN_CIO_CRC32_H

/* A pass-through stream that folds every byte read or written through it into
 * a CRC-32 register, so a payload can be checked in the same pass that
 * consumes it. It offers read, write and close only; the inner stream is not
 * owned. */

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Null for a null inner stream or when memory runs out. */
cIO_s* cIO_crc32_ctor(cIO_s* inner);

/* The register without the final inversion (starts at 0xFFFFFFFF): the
 * complement of crc_32 of the bytes passed so far. A null stream, or one
 * that is not a checksumming stream, reports the initial 0xFFFFFFFF. */
uint32_t cIO_crc32_getCRC(const cIO_s* stream);

#ifdef __cplusplus
}
#endif

#endif
