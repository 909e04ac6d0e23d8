#include "cGenericFilePayload.h"

#include <cinttypes>

#include "velquin/cIO_spill.h"
#include "velquin/cReason.h"

cIO_s* cGenericFilePayload_create(cGenericFileUnpack* unpack) {
  ++unpack->levels;
  const uint64_t held = unpack->sourceInMemory;
  const uint64_t room = held < unpack->spillThreshold ? unpack->spillThreshold - held : 0;
  return cIO_spill_ctor(room, unpack->tempDirectory);
}

bool cGenericFilePayload_append(cGenericFileUnpack* unpack, cIO_s* payload, const void* data,
                                uint64_t length, const char* kind, int64_t inputOffset) {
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

void cGenericFilePayload_finish(cGenericFileUnpack* unpack, const cIO_s* payload) {
  unpack->sourceInMemory = cIO_spill_memoryBytes(payload);
}
