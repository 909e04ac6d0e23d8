#ifndef VELQUIN_CMDFBLOCK_DL_H
#define VELQUIN_CMDFBLOCK_DL_H

/* A data list (##DL): the data, signal-data or compressed blocks whose
 * payloads, one after the other, make up the bytes of one data link. Lists
 * chain through their first link; the list a data link leads to holds the
 * lists behind it. */

#include <stdint.h>

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include <vector>

struct cMdfBlock_DL_t : cMdfBlock_t {
  std::vector<cMdfBlockRef> blocks;  // ##DT, ##SD or ##DZ, in payload order
  /* The members behind one that lies past the end of a file cut short: no
   * longer part of the list, but still held, since the loader may reach them
   * again through another link while the tree is being loaded. */
  std::vector<cMdfBlockRef> behindTheEnd;
  /* Only in the list a link leads to: the lists chained behind it, in file
   * order. */
  cdeq_cMdfBlockP following;
  /* The list of that chain, if any, that lies or runs behind the end of a
   * file cut short: the chain ends in front of it. */
  cMdfBlockCutOff followingCutOff;
  uint8_t flags;
  uint32_t blockCount;   // as stated; the number of `blocks`
  uint64_t equalLength;  // when flags bit 0 says every block but the last has it
};

extern "C" {
#endif

typedef struct cMdfBlock_DL_t cMdfBlock_DL_t;

cMdfBlock_t* cMdfBlock_DL_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(DL)

/* A new list that a save writes as the list it is, its blocks written
 * before it, with equal lengths (`equalLength`): the lists a writer of new
 * files makes. Lists read from a file are saved as the plain block their
 * bytes make up instead. */
cMdfBlock_t* cMdfBlock_DL_ctorWrittenAsList();
#endif

#endif
