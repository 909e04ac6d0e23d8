#ifndef VELQUIN_CMDFBLOCK_SI_H
#define VELQUIN_CMDFBLOCK_SI_H

/* Source information: where a channel group's data came from. Its source
 * type tells bus-logging channel groups apart. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include <string_view>

struct cMdfBlock_SI_t : cMdfBlock_t {
  cMdfBlockRef name;
  cMdfBlockRef path;
  cMdfBlockRef comment;
  uint8_t sourceTypeStored;
  uint8_t busTypeStored;
  uint8_t flags;
  int32_t sourceClass;  // 2 bus, 6 anything else
  int32_t busClass;     // 0 none, 2 CAN, 3 LIN, 4 anything else
};

extern "C" {
#endif

typedef struct cMdfBlock_SI_t cMdfBlock_SI_t;

cMdfBlock_t* cMdfBlock_SI_ctor(void);
int cMdfBlock_SI_getType(const cMdfBlock_SI_t* block);
int cMdfBlock_SI_getBusType(const cMdfBlock_SI_t* block);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(SI)

std::string_view cMdfBlock_SI_getComment(const cMdfBlock_SI_t* block);
#endif

#endif
