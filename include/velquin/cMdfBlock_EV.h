#ifndef VELQUIN_CMDFBLOCK_EV_H
#define VELQUIN_CMDFBLOCK_EV_H

/* An event (a trigger, a marker, the start of a recording), kept so that a
 * save writes it back. The chain of events lives in the header block's list. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include <vector>

struct cMdfBlock_EV_t : cMdfBlock_t {
  cMdfBlockReference parent;  // events
  cMdfBlockReference range;
  cMdfBlockRef name;
  cMdfBlockRef comment;
  std::vector<cMdfBlockReference> scope;        // channel groups or channels
  std::vector<cMdfBlockReference> attachments;  // attachments
  std::vector<cMdfBlockRef> groupName;          // MDF 4.2: at most one text
  uint8_t type;
  uint8_t syncType;
  uint8_t rangeType;
  uint8_t cause;
  uint8_t flags;
  uint32_t scopeCount;       // as many as `scope` holds once saved
  uint16_t attachmentCount;  // as many as `attachments` holds once saved
  uint16_t creatorIndex;
  int64_t syncBaseValue;
  double syncFactor;
};

extern "C" {
#endif

typedef struct cMdfBlock_EV_t cMdfBlock_EV_t;

cMdfBlock_t* cMdfBlock_EV_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(EV)
#endif

#endif
