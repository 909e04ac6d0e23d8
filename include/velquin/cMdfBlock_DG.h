#ifndef VELQUIN_CMDFBLOCK_DG_H
#define VELQUIN_CMDFBLOCK_DG_H

/* A data group: one data block and the channel groups whose records it
 * holds. The unit the readers iterate over. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include "velquin/cMdfBlockLayerState.h"

struct cMdfBlock_DG_t : cMdfBlock_t {
  cdeq_cMdfBlockP channelGroups;  // file order
  cMdfBlockRef data;
  /* The data block left out because it lies or runs behind the end of a
   * file cut short (data is then empty: the group gives no records). */
  cMdfBlockCutOff dataCutOff;
  cMdfBlockRef comment;
  uint8_t recordIdSize;           // bytes of record id in front of every record
  cMdfBlockLayerSlot layerState;  // its record map and why records give no message
};

extern "C" {
#endif

typedef struct cMdfBlock_DG_t cMdfBlock_DG_t;
typedef struct cMdfBlock_DG_t cMdfBlock_DG;

cMdfBlock_t* cMdfBlock_DG_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(DG)
#endif

#endif
