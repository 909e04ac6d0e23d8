/*
 * Caps how many bytes may be unpacked from one source, by an absolute size and by a ratio to the
 * source's size. After cUnpackBudget_init, cUnpackBudget_take is asked for each amount; it charges
 * the amount or records which limit refused it. That record makes later takes fail and is what
 * cUnpackBudget_describe turns into text.
 */
#include "velquin/cUnpackBudget.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Saturates because a wrapped product would turn a huge allowance into a tiny one.
uint64_t saturatingProduct(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// UINT64_MAX stands for no limit, given when the ratio is 0 or the source size is negative.
// Otherwise the floor keeps very small sources from getting an unusably small allowance.
uint64_t ratioAllowance(const cUnpackBudget* budget) {
  if (budget->limits.maxRatio == 0 || budget->sourceSize < 0) return UINT64_MAX;
  const uint64_t allowed =
      saturatingProduct(budget->limits.maxRatio, static_cast<uint64_t>(budget->sourceSize));
  return allowed > cUnpackBudget_ratioFloor ? allowed : cUnpackBudget_ratioFloor;
}

uint64_t sizeAllowance(const cUnpackBudget* budget) {
  return budget->limits.maxUnpackedSize == 0 ? UINT64_MAX : budget->limits.maxUnpackedSize;
}

}  // namespace

extern "C" {

cUnpackLimits cUnpackLimits_default(void) {
  return {cUnpackLimits_defaultMaxSize, cUnpackLimits_defaultMaxRatio};
}

void cUnpackBudget_init(cUnpackBudget* budget, cUnpackLimits limits, int64_t sourceSize) {
  if (!budget) return;
  *budget = {limits, sourceSize, 0, cUnpackLimit_none};
}

uint64_t cUnpackBudget_allowance(const cUnpackBudget* budget, cUnpackLimit* binding) {
  const uint64_t bySize = sizeAllowance(budget);
  const uint64_t byRatio = ratioAllowance(budget);
  // On a tie the size limit is named, unless it is switched off with 0. The budget must not be
  // null here.
  const bool ratioBinds = byRatio < bySize || budget->limits.maxUnpackedSize == 0;
  if (binding) *binding = ratioBinds ? cUnpackLimit_ratio : cUnpackLimit_size;
  return ratioBinds ? byRatio : bySize;
}

bool cUnpackBudget_take(cUnpackBudget* budget, uint64_t bytes) {
  if (!budget) return true;
  // Spent for good: a caller that goes on after a refusal gets no more.
  if (budget->exceeded != cUnpackLimit_none) return false;
  cUnpackLimit binding = cUnpackLimit_none;
  const uint64_t allowed = cUnpackBudget_allowance(budget, &binding);
  // Subtracting avoids the overflow that unpacked + bytes could have, and relies on unpacked
  // staying within the allowance. With 100 allowed and 60 used, 40 more pass and 41 are refused
  // without being charged.
  if (bytes > allowed - budget->unpacked) {
    budget->exceeded = binding;
    return false;
  }
  budget->unpacked += bytes;
  return true;
}

const char* cUnpackBudget_describe(const cUnpackBudget* budget, char* text, size_t size) {
  if (!text || size == 0) return text;
  text[0] = '\0';
  if (!budget) return text;
  switch (budget->exceeded) {
    case cUnpackLimit_size:
      std::snprintf(text, size, "unpacked size limit of %" PRIu64 " bytes",
                    budget->limits.maxUnpackedSize);
      break;
    case cUnpackLimit_ratio:
      std::snprintf(text, size, "expansion limit of %" PRIu64 ":1 on a source of %" PRId64 " bytes",
                    budget->limits.maxRatio, budget->sourceSize);
      break;
    case cUnpackLimit_none:
      break;
  }
  return text;
}

}  // extern "C"
