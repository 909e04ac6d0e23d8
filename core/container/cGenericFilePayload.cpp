/*
 * Wraps the decoding of one container level: it makes a spill stream, lets the caller's fill
 * function write into it, and hands the filled stream back. The unpack record carries the budget,
 * the level count and the memory held by the level before, so nested levels have to share one
 * record to be limited together. A payload whose fill fails is closed here; a filled one passes to
 * the caller, who closes it.
 */
#include "cGenericFilePayload.h"

#include <cinttypes>

#include "velquin/cIO_spill.h"
#include "velquin/cReason.h"

namespace {

// Counts the level being opened; null when memory runs out.
cIO_s* createPayload(cGenericFileUnpack* unpack) {
  ++unpack->levels;
  const uint64_t held = unpack->sourceInMemory;
  // With a threshold of 100 and 30 bytes held by the source, the payload may keep 70. A source
  // holding 100 or more leaves 0, where a plain subtraction would wrap to a huge number.
  const uint64_t room = held < unpack->spillThreshold ? unpack->spillThreshold - held : 0;
  return cIO_spill_ctor(room, unpack->tempDirectory);
}

}  // namespace

bool cGenericFilePayload_append(cGenericFileUnpack* unpack, cIO_s* payload, const void* data,
                                uint64_t length, const char* kind, int64_t inputOffset) {
  // The charge comes before the write and is not given back if the write fails.
  if (!cUnpackBudget_take(&unpack->budget, length)) {
    char limit[160];
    return cReason_set(cReasonCode_limit,
                       "%s container at level %d: %s reached near offset %" PRId64
                       " of the container, after %" PRIu64 " bytes unpacked in all",
                       kind, unpack->levels,
                       cUnpackBudget_describe(&unpack->budget, limit, sizeof limit), inputOffset,
                       unpack->budget.unpacked);
  }
  if (cIO_write(payload, data, length) != static_cast<int64_t>(length)) {
    return cReason_set(cReasonCode_io, "%s container at level %d: %s", kind, unpack->levels,
                       cIO_spill_error(payload));
  }
  return true;
}

cIO_s* cGenericFilePayload_unpack(cIO_s* input, cGenericFileUnpack* unpack,
                                  const cGenericFilePayload_fill& fill) {
  cGenericFileUnpack defaults;
  if (!unpack) {
    cGenericFileUnpack_init(&defaults, cUnpackLimits_default(), cGenericFile_defaultSpillThreshold,
                            nullptr, input);
    unpack = &defaults;
  }
  cIO_s* payload = createPayload(unpack);
  if (!payload) return nullptr;
  if (!fill(payload, unpack)) {
    cIO_close(payload);
    return nullptr;
  }
  // What the payload keeps in memory counts for the next level.
  unpack->sourceInMemory = cIO_spill_memoryBytes(payload);
  return payload;
}
