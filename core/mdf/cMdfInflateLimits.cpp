/*
 * Keeps the process-wide inflate limits, initially 16 GiB per file and 1 GiB per block, in two
 * atomics; a zero field passed to the setter leaves that limit unchanged.
 */
#include "velquin/cMdfInflateLimits.h"

#include <atomic>

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

std::atomic<uint64_t> totalBytes{16 * kGiB};
std::atomic<uint64_t> blockBytes{kGiB};

}  // namespace

extern "C" {

cMdfInflateLimits cMdf_getInflateLimits(void) { return {totalBytes.load(), blockBytes.load()}; }

void cMdf_setInflateLimits(cMdfInflateLimits limits) {
  if (limits.totalBytes) totalBytes.store(limits.totalBytes);
  if (limits.blockBytes) blockBytes.store(limits.blockBytes);
}

}  // extern "C"
