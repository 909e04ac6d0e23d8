#ifndef VELQUIN_CMDFBLOCK_TX_H
#define VELQUIN_CMDFBLOCK_TX_H

/* Text (##TX) and XML metadata (##MD) blocks: a string that other blocks
 * link to as name, unit or comment. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include <string>
#include <string_view>

struct cMdfBlock_TX_t : cMdfBlock_t {
  std::string text;  // up to the first zero byte of the data section
};

struct cMdfBlock_MD_t : cMdfBlock_t {
  std::string text;
};

extern "C" {
#endif

typedef struct cMdfBlock_TX_t cMdfBlock_TX_t;
typedef struct cMdfBlock_MD_t cMdfBlock_MD_t;

cMdfBlock_t* cMdfBlock_TX_ctor(void);
cMdfBlock_t* cMdfBlock_MD_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(TX)
CMDFBLOCK_DECLARE_VIEWS(MD)

/* The text of a ##TX or ##MD block; empty for null and other kinds. */
std::string_view cMdfBlock_getText(const cMdfBlock_t* block);
#endif

#endif
