#ifndef VELQUIN_CMDFBLOCK_SD_H
#define VELQUIN_CMDFBLOCK_SD_H

/* A signal-data block: the variable-length values of VLSD channels, served as
 * a stream. */

#include <stdint.h>

#include "velquin/cMdfBlockPayload.h"

#ifdef __cplusplus
struct cMdfBlock_SD_t : cMdfBlockPayload_t {};

extern "C" {
#endif

typedef struct cMdfBlock_SD_t cMdfBlock_SD_t;
typedef struct cMdfBlock_SD_t cMdfBlock_SD;

cMdfBlock_t* cMdfBlock_SD_ctor(void);
/* A block whose payload is all of source; takes ownership of source (closed
 * with the block). Null when memory runs out; source then stays the caller's. */
cMdfBlock_SD_t* cMdfBlock_SD_ctor_fromIO(cIO_s* source);
/* The payload stream; null for a null block. */
cIO_s* cMdfBlock_SD_getIOInterface(cMdfBlock_SD_t* block);

int64_t cIO_cMdfBlock_SD_read(cIO_s* stream, void* buffer, uint64_t length);
int64_t cIO_cMdfBlock_SD_tell(const cIO_s* stream);
int64_t cIO_cMdfBlock_SD_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(SD)
#endif

#endif
