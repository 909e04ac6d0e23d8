#ifndef VELQUIN_CMDFBLOCK_HD_H
#define VELQUIN_CMDFBLOCK_HD_H

/* The header block (always at offset 64): the data groups, the file history,
 * the file comment and the measurement start time. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include <string_view>

struct cMdfBlock_HD_t : cMdfBlock_t {
  cdeq_cMdfBlockP dataGroups;
  cdeq_cMdfBlockP fileHistories;
  cdeq_cMdfBlockP hierarchies;  // channel hierarchy, top level
  cdeq_cMdfBlockP attachments;
  cdeq_cMdfBlockP events;
  cMdfBlockRef comment;
  uint64_t startTimeNs;  // since 1970-01-01 UTC
  int16_t timeZoneOffsetMinutes;
  int16_t daylightSavingOffsetMinutes;
  uint8_t timeFlags;
  uint8_t timeClass;
  uint8_t flags;
  double startAngleRad;
  double startDistanceM;
};

extern "C" {
#endif

typedef struct cMdfBlock_HD_t cMdfBlock_HD_t;

cMdfBlock_t* cMdfBlock_HD_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(HD)

/* Zeros every field of the caller's record, header included. */
cMdfBlock_HD_t* cMdfBlock_HD_default(cMdfBlock_HD_t* record);
/* The comment's text when it is a ##TX or ##MD block, else empty. Valid while
 * the comment block lives. */
std::string_view cMdfBlock_HD_getComment(const cMdfBlock_HD_t* block);
#endif

#endif
