#ifndef VELQUIN_CMDFBLOCK_FH_H
#define VELQUIN_CMDFBLOCK_FH_H

/* One entry of the file history: when and by what the file was changed. The
 * chain of entries lives in the header block's list. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
struct cMdfBlock_FH_t : cMdfBlock_t {
  cMdfBlockRef comment;
  uint64_t timeNs;
  int16_t timeZoneOffsetMinutes;
  int16_t daylightSavingOffsetMinutes;
  uint8_t timeFlags;
};

extern "C" {
#endif

typedef struct cMdfBlock_FH_t cMdfBlock_FH_t;

cMdfBlock_t* cMdfBlock_FH_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(FH)
#endif

#endif
