#ifndef VELQUIN_CGENERICFILEUNPACK_H
#define VELQUIN_CGENERICFILEUNPACK_H

/* What the container readers share while they unpack one source level after
 * level: the budget of unpacked bytes (cUnpackBudget.h) and where payloads go
 * once they outgrow memory (cIO_spill.h). A limit reached leaves the reason
 * (code cReasonCode_limit, the limit, the level and the offset) in the
 * thread's reason slot (cReason.h).
 *
 * Memory: the payload being unpacked and the level it is read from together
 * keep at most spillThreshold bytes in memory; the rest goes to anonymous
 * temporary files. The default, 256 MiB, keeps typical logger files (tens to
 * a few hundred MB) in memory, where reading them is fastest, and bounds the
 * memory of anything larger. */

#include <stdint.h>

#include "velquin/cIO.h"
#include "velquin/cUnpackBudget.h"

#ifdef __cplusplus
extern "C" {
#endif

#define cGenericFile_defaultSpillThreshold (UINT64_C(256) << 20)

typedef struct cGenericFileUnpack {
  cUnpackBudget budget;
  uint64_t spillThreshold;
  const char* tempDirectory; /* null: $TMPDIR, else /tmp; not copied */
  /* Bytes the stream being unpacked keeps in memory; each reader sets it for
   * the payload it returns, which the next level reads from. */
  uint64_t sourceInMemory;
  int levels; /* containers opened so far, the failing one included */
  /* The highest key-derivation count an encrypted container may state; init
   * sets cGenericFile_maxIterations. */
  uint32_t maxKeyIterations;
} cGenericFileUnpack;

/* Ready to unpack `source`, whose size sets the ratio limit. */
void cGenericFileUnpack_init(cGenericFileUnpack* unpack, cUnpackLimits limits,
                             uint64_t spillThreshold, const char* tempDirectory, cIO_s* source);

#ifdef __cplusplus
}
#endif

#endif
