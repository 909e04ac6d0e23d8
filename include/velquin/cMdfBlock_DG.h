#ifndef VELQUIN_CMDFBLOCK_DG_H
#define VELQUIN_CMDFBLOCK_DG_H

/* A data group: one data block and the channel groups whose records it
 * holds. The unit the readers iterate over; its record map says, per record
 * id, how long a record is and how to decode it. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include "velquin/cMdfDecodeRule.h"

struct cMdfBlock_DG_t : cMdfBlock_t {
  cdeq_cMdfBlockP channelGroups;  // file order
  cMdfBlockRef data;
  cMdfBlockRef comment;
  uint8_t recordIdSize;  // bytes of record id in front of every record
  cMdfRecordMap recordMap;
  cMdfDecodeNotes decodeNotes;  // why records give no message, as of the map's last build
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
