#ifndef VELQUIN_CMDFBLOCK_CH_H
#define VELQUIN_CMDFBLOCK_CH_H

/* A node of the channel hierarchy (a tool's view of the channels as a tree),
 * kept so that a save writes it back. The top chain lives in the header
 * block's list. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include <vector>

struct cMdfBlock_CH_t : cMdfBlock_t {
  cdeq_cMdfBlockP children;  // file order
  cMdfBlockRef name;
  cMdfBlockRef comment;
  // Three per element: its data group, channel group and channel.
  std::vector<cMdfBlockReference> elements;
  uint32_t elementCount;  // a third of what `elements` holds once saved
  uint8_t type;
};

extern "C" {
#endif

typedef struct cMdfBlock_CH_t cMdfBlock_CH_t;

cMdfBlock_t* cMdfBlock_CH_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(CH)
#endif

#endif
