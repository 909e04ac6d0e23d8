#ifndef VELQUIN_CMDFBLOCK_HL_H
#define VELQUIN_CMDFBLOCK_HL_H

/* A header list (##HL): leads to the data list whose blocks hold the bytes
 * of a data link, and says how they were compressed. */

#include <stdint.h>

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
struct cMdfBlock_HL_t : cMdfBlock_t {
  cMdfBlockRef firstList;  // ##DL
  /* The list left out because it lies or runs behind the end of a file cut
   * short (firstList is then empty). */
  cMdfBlockCutOff firstListCutOff;
  uint16_t flags;
  uint8_t zipType;
};

extern "C" {
#endif

typedef struct cMdfBlock_HL_t cMdfBlock_HL_t;

cMdfBlock_t* cMdfBlock_HL_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(HL)
#endif

#endif
