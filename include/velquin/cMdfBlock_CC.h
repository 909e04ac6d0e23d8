#ifndef VELQUIN_CMDFBLOCK_CC_H
#define VELQUIN_CMDFBLOCK_CC_H

/* A conversion block as loaded (kept to be written back unchanged), and the
 * conversion rule made from it for decoding. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cMdfBlock.h"
#include "velquin/cMdfConversionRule.h"

#ifdef __cplusplus
#include <vector>

struct cMdfBlock_CC_t : cMdfBlock_t {
  cMdfBlockRef name;
  cMdfBlockRef unit;
  cMdfBlockRef comment;
  cMdfBlockRef inverse;
  // The texts or conversions of a table (value to text and the like); an
  // empty entry where the file has no link.
  std::vector<cMdfBlockRef> references;
  uint8_t type;  // 1 linear, 5 value to value without interpolation, others as identity
  uint8_t precision;
  uint16_t flags;
  uint16_t referenceCount;
  uint16_t valueCount;
  double physicalRangeMin;
  double physicalRangeMax;
  std::vector<double> values;  // valueCount entries after a load
};

extern "C" {
#endif

typedef struct cMdfBlock_CC_t cMdfBlock_CC_t;
typedef struct cMdfBlock_CC_t cMdfBlock_CC;

cMdfBlock_t* cMdfBlock_CC_ctor(void);

/* values[index] into *out; false (out untouched) for a null block or out, or
 * an index at or beyond the value count. */
bool cMdfBlock_CC_getParameter(const cMdfBlock_CC_t* block, uint64_t index, double* out);

/* The rule a channel with this conversion decodes with: identity without a
 * block and for every type but linear (1) and exact table (5). The caller
 * owns the rule and drops it. */
cMdfConversionRule cMdfBlock_CC_toConversionRule(const cMdfBlock_CC_t* block);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(CC)
#endif

#endif
