#ifndef VELQUIN_CMDFBLOCKHEADER_H
#define VELQUIN_CMDFBLOCKHEADER_H

/* The 24-byte header that starts every MDF 4 block except the identification
 * block, and the block kinds this reader knows. */

#include <stdint.h>

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The values are stored in every block record; never renumber them. */
typedef enum cMdfBlockType_t {
  cMdfBlockType_none = 0,
  cMdfBlockType_ID = 1,
  cMdfBlockType_CC = 2,
  cMdfBlockType_CG = 3,
  cMdfBlockType_CN = 4,
  cMdfBlockType_DG = 5,
  cMdfBlockType_DT = 6,
  cMdfBlockType_FH = 7,
  cMdfBlockType_HD = 8,
  cMdfBlockType_MD = 9,
  cMdfBlockType_SD = 10,
  cMdfBlockType_SI = 11,
  cMdfBlockType_TX = 12,
  cMdfBlockType_DL = 13,
  cMdfBlockType_DZ = 14,
  cMdfBlockType_HL = 15,
  /* Kinds a bus log may carry beside its messages; kept so that a save
   * writes them back. */
  cMdfBlockType_EV = 16,
  cMdfBlockType_AT = 17,
  cMdfBlockType_CH = 18,
  cMdfBlockType_SR = 19,
  cMdfBlockType_RD = 20,
  cMdfBlockType_CA = 21
} cMdfBlockType_t;

enum { cMdfBlockHeader_size = 24 };

typedef struct cMdfBlockHeader {
  cMdfBlockType_t type;
  uint64_t length;
  uint64_t linkCount;
} cMdfBlockHeader;

typedef struct cMdfBlock_t cMdfBlock_t;

/* Reads and classifies the header at the stream's position. The caller
 * releases the result with cMdfBlockHeader_dtor. Null for a short read, an
 * unknown id (logged) or a length too small for the links it announces.
 * Afterwards the stream stands at the first link; for the identification
 * block it stands at the block's first byte again. */
cMdfBlockHeader* cMdfBlockHeader_load(cIO_s* stream);
void cMdfBlockHeader_dtor(cMdfBlockHeader* header);

/* Writes id, four zero bytes, length and link count at the stream's position.
 * Writes nothing for kinds none and ID. */
void cMdfBlockHeader_save(const cMdfBlock_t* block, cIO_s* stream);

/* length - 24 - 8 * link count. */
uint64_t cMdfBlockHeader_getDataSize(const cMdfBlockHeader* header);

/* The header a new block of the kind starts with (smallest valid length and
 * the kind's link count); null for none and unknown kinds. */
const cMdfBlockHeader* cMdfBlockHeader_getTemplate(cMdfBlockType_t type);

/* "##DG" and so on; "" for none, the identification block and unknown kinds. */
const char* cMdfBlockType_id(cMdfBlockType_t type);

#ifdef __cplusplus
}
#endif

#endif
