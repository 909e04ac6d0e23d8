/*
 * Prepares an unpack record for its first level: the budget starts from the limits and the size of
 * the source, and zero source memory leaves that level the whole spill threshold.
 */
#include "velquin/cGenericFileUnpack.h"

#include "velquin/cGenericFileEncrypted.h"

extern "C" void cGenericFileUnpack_init(cGenericFileUnpack* unpack, cUnpackLimits limits,
                                        uint64_t spillThreshold, const char* tempDirectory,
                                        cIO_s* source) {
  if (!unpack) return;
  cUnpackBudget_init(&unpack->budget, limits, cIO_getSize(source));
  unpack->spillThreshold = spillThreshold;
  unpack->tempDirectory = tempDirectory;
  unpack->sourceInMemory = 0;
  unpack->levels = 0;
  unpack->maxKeyIterations = cGenericFile_maxIterations;
}
