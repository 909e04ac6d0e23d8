#ifndef VELQUIN_CMDFBLOCK_DT_H
#define VELQUIN_CMDFBLOCK_DT_H

/* A data block: the records of its data group, served as a stream. */

#include <stdint.h>

#include "velquin/cMdfBlockPayload.h"

#ifdef __cplusplus
struct cMdfBlock_DT_t : cMdfBlockPayload_t {};

extern "C" {
#endif

typedef struct cMdfBlock_DT_t cMdfBlock_DT_t;
typedef struct cMdfBlock_DT_t cMdfBlock_DT;

cMdfBlock_t* cMdfBlock_DT_ctor(void);
/* A block whose payload is all of source; takes ownership of source (closed
 * with the block). Null when memory runs out; source then stays the caller's. */
cMdfBlock_DT_t* cMdfBlock_DT_ctor_fromIO(cIO_s* source);
/* The payload stream; null for a null block. */
cIO_s* cMdfBlock_DT_getIOInterface(cMdfBlock_DT_t* block);
uint64_t cMdfBlock_DT_getDataOffset(const cMdfBlock_DT_t* block);

int64_t cIO_cMdfBlock_DT_read(cIO_s* stream, void* buffer, uint64_t length);
int64_t cIO_cMdfBlock_DT_tell(const cIO_s* stream);
int64_t cIO_cMdfBlock_DT_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(DT)
#endif

#endif
