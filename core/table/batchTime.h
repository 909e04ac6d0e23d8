#ifndef VELQUIN_TABLE_BATCHTIME_H
#define VELQUIN_TABLE_BATCHTIME_H

// A row's time (cMdfBatch_absoluteNs), inline for the loops that fill
// batches. The offset rounds as the merge's filter rounds it
// (cMdfMessageFilter_offsetNs, written again here so that it inlines; a
// test holds the two to the same values), so that a row's time and the
// filter's bounds agree. Start time and offset are each exact in
// nanoseconds and are added as integers: a double of seconds since 1970
// holds only a quarter of a microsecond at today's dates.

#include <cmath>
#include <cstdint>

#include "velquin/cMdfBatch.h"

namespace velquin {
namespace table {

// std::nearbyint without its library call: below 2**52, adding and taking
// away 2**52 rounds to the nearest whole number, ties to even, as the
// default rounding mode does; from 2**52 on (and NaN) a double is left as
// it is.
inline double nearestWhole(double value) {
  if (!(std::fabs(value) < 0x1p52)) return value;
  const double shift = std::copysign(0x1p52, value);
  return (value + shift) - shift;
}

inline int64_t absoluteNs(uint64_t startTimeNs, double seconds) {
  const double offsetNs = nearestWhole(seconds * 1e9);
  if (!(std::fabs(offsetNs) <= 9e18)) return cMdfBatch_noTime;  // also NaN
  const __int128 total = static_cast<__int128>(startTimeNs) + static_cast<int64_t>(offsetNs);
  if (total <= INT64_MIN || total > INT64_MAX) return cMdfBatch_noTime;
  return static_cast<int64_t>(total);
}

}  // namespace table
}  // namespace velquin

#endif
