#ifndef VELQUIN_CMDFBLOCK_DZ_H
#define VELQUIN_CMDFBLOCK_DZ_H

/* A compressed block (##DZ): the payload of one data or signal-data block,
 * deflated (zlib format), optionally transposed first. Nothing is inflated
 * when the file is loaded; readers inflate it through cMdfBlock_DZ_inflate. */

#include <stdint.h>

#include "velquin/cIO.h"
#include "velquin/cMdfBlock.h"

enum { cMdfBlock_DZ_zipDeflate = 0, cMdfBlock_DZ_zipTransposeDeflate = 1 };

#ifdef __cplusplus
#include <string>

struct cMdfBlock_DZ_t : cMdfBlock_t {
  char originalType[2];  // "DT" or "SD": the kind of block compressed
  uint8_t zipType;
  uint32_t zipParameter;  // transposition: the number of columns
  uint64_t originalLength;
  uint64_t compressedLength;
  uint64_t dataOffset;  // source position of the first compressed byte
  cIO_s* source;        // the file's stream, borrowed
  // Why it cannot be read, once a read found out (and logged it, once):
  // the data group's notes show it.
  mutable std::string damage;
};

extern "C" {
#endif

typedef struct cMdfBlock_DZ_t cMdfBlock_DZ_t;

cMdfBlock_t* cMdfBlock_DZ_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(DZ)

/* Inflates (and un-transposes) the block into out, which then holds exactly
 * its stated original length. False with a reason in *reason when the data
 * does not inflate to exactly that length, is not a valid deflate stream,
 * or the length is above the inflate limit of one block. A transposed block
 * is inflated into *scratch (when given) and un-transposed from there into
 * out, so a caller that inflates block after block reuses both buffers. */
bool cMdfBlock_DZ_inflate(const cMdfBlock_DZ_t* block, std::string* out, std::string* reason,
                          std::string* scratch = nullptr);
/* Places a new block at the save's next offset and writes it with the
 * `compressedLength` bytes behind its fields (which the caller has set). */
bool cMdfBlock_DZ_saveCompressed(cMdfBlock_DZ_t* block, cMdfBlockSaveContext* context,
                                 const void* compressed);
#endif

#endif
