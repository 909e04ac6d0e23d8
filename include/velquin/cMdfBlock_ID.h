#ifndef VELQUIN_CMDFBLOCK_ID_H
#define VELQUIN_CMDFBLOCK_ID_H

/* The identification block: the first 64 bytes of every MDF 4 file and the
 * root of the block tree, which holds the header block found at offset 64. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include <string>

/* Bit of the standard finalization flags: the length of the last data block
 * was not written and must be taken from the end of the file. */
enum { cMdfBlock_ID_flagLastDataBlockLength = 4 };

struct cMdfBlock_ID_t : cMdfBlock_t {
  cMdfBlockRef headerBlock;
  std::string formatVersion;      // always the 8 bytes read
  std::string programIdentifier;  // always the 8 bytes read
  uint16_t versionNumber;
  uint16_t finalizationFlags;
  uint16_t finalizationFlagsCustom;
  /* Data blocks the loader left out because they lie (or run) behind the end
   * of a file cut short. */
  uint64_t dataBlocksCutOff = 0;
};

extern "C" {
#endif

typedef struct cMdfBlock_ID_t cMdfBlock_ID_t;

cMdfBlock_t* cMdfBlock_ID_ctor(void);
uint16_t cMdfBlock_ID_getFinalizationFlags(const cMdfBlock_ID_t* block);
uint16_t cMdfBlock_ID_getFinalizationFlagsCustom(const cMdfBlock_ID_t* block);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(ID)
#endif

#endif
