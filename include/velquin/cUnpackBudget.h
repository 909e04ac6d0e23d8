#ifndef VELQUIN_CUNPACKBUDGET_H
#define VELQUIN_CUNPACKBUDGET_H

/* How much a source may unpack to: a ceiling on the bytes unpacked and on
 * the expansion ratio, counted as the bytes arrive.
 *
 * One budget serves every level of one source, so nested containers count
 * the total, not each level alone. The ratio is the total unpacked from the
 * source over the source's own size; the first cUnpackBudget_ratioFloor
 * bytes are allowed whatever the ratio, so small files are not judged by it.
 *
 * Defaults: 16 GiB and 100:1. Loggers write files of a few GiB at most (FAT32
 * cards stop at 4 GiB) and bus data does not compress beyond about 10:1
 * (time stamps and counters change in every record), so real logs stay far
 * below both. A heatshrink bomb expands up to 4369:1 and hits the ratio
 * after a few MiB of work, before any memory or disk is at stake. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define cUnpackLimits_defaultMaxSize (UINT64_C(16) << 30)
#define cUnpackLimits_defaultMaxRatio UINT64_C(100)
#define cUnpackBudget_ratioFloor (UINT64_C(16) << 20)

/* A field of 0 means no limit of that kind. */
typedef struct cUnpackLimits {
  uint64_t maxUnpackedSize; /* bytes, all levels together */
  uint64_t maxRatio;        /* unpacked bytes per byte of the source */
} cUnpackLimits;

typedef enum cUnpackLimit {
  cUnpackLimit_none = 0,
  cUnpackLimit_size = 1,
  cUnpackLimit_ratio = 2
} cUnpackLimit;

typedef struct cUnpackBudget {
  cUnpackLimits limits;
  int64_t sourceSize; /* negative: unknown, the ratio is not checked */
  uint64_t unpacked;  /* bytes taken so far */
  cUnpackLimit exceeded;
} cUnpackBudget;

cUnpackLimits cUnpackLimits_default(void);

void cUnpackBudget_init(cUnpackBudget* budget, cUnpackLimits limits, int64_t sourceSize);

/* Counts `bytes` more unpacked bytes. False, with `exceeded` naming the limit
 * and nothing counted, when they would pass a limit; the caller then stops
 * unpacking before it stores them. Once refused, every later take is too. */
bool cUnpackBudget_take(cUnpackBudget* budget, uint64_t bytes);

/* The total the budget allows; `binding` (optional) says which limit sets it. */
uint64_t cUnpackBudget_allowance(const cUnpackBudget* budget, cUnpackLimit* binding);

/* The exceeded limit in words ("unpacked size limit of 1024 bytes", "expansion
 * limit of 100:1 on a source of 512 bytes"); "" when none was exceeded. */
const char* cUnpackBudget_describe(const cUnpackBudget* budget, char* text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
