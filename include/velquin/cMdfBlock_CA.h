#ifndef VELQUIN_CMDFBLOCK_CA_H
#define VELQUIN_CMDFBLOCK_CA_H

/* A channel array: describes a channel's values as a matrix. Nothing here
 * reads it; it is kept so that a save writes the channel as it was. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include <string>
#include <vector>

struct cMdfBlock_CA_t : cMdfBlock_t {
  cMdfBlockRef composition;  // a nested array, or none
  // Every further link (data blocks, size, axis and quantity channels) as a
  // reference: kept when it names a group or channel of the tree.
  std::vector<cMdfBlockReference> others;
  std::string fields;  // the data section as read
};

extern "C" {
#endif

typedef struct cMdfBlock_CA_t cMdfBlock_CA_t;

cMdfBlock_t* cMdfBlock_CA_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(CA)
#endif

#endif
