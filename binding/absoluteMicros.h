#ifndef VELQUIN_BINDING_ABSOLUTEMICROS_H
#define VELQUIN_BINDING_ABSOLUTEMICROS_H

// The one rule for the "TimeStamp" of a table row (the DataFrame export,
// get_signals): the measurement's start time plus the message's offset, in
// whole microseconds since 1970 UTC.

#include <cmath>
#include <cstdint>
#include <limits>

inline constexpr int64_t kNotATime = std::numeric_limits<int64_t>::min();  // numpy's NaT

inline int64_t floorDivide(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

// The absolute time in whole microseconds, computed in integers: start time
// and offset are each exact in nanoseconds, so the sum rounds correctly,
// which adding the two as seconds in a double does not (at today's epoch
// offsets a double is only good to a quarter microsecond). A time stamp that
// is not finite or lies hundreds of years away becomes NaT.
class AbsoluteMicros {
 public:
  explicit AbsoluteMicros(uint64_t startNs)
      : m_startUs(static_cast<int64_t>(startNs / 1000)),
        m_startRemainderNs(static_cast<int64_t>(startNs % 1000)) {}

  int64_t of(double seconds) const {
    const double offsetNs = nearestWhole(seconds * 1e9);
    if (!(std::fabs(offsetNs) <= kLimitNs)) return kNotATime;  // also NaN
    const int64_t totalNs = m_startRemainderNs + static_cast<int64_t>(offsetNs);
    return m_startUs + floorDivide(totalNs + 500, 1000);
  }

 private:
  // std::nearbyint, without its library call: below 2**52, adding and taking
  // away 2**52 rounds to the nearest whole number, ties to even, as the
  // default rounding mode does; from 2**52 on (and NaN) a double is left as
  // it is.
  static double nearestWhole(double value) {
    if (!(std::fabs(value) < 0x1p52)) return value;
    const double shift = std::copysign(0x1p52, value);
    return (value + shift) - shift;
  }

  static constexpr double kLimitNs = 9e18;
  int64_t m_startUs;
  int64_t m_startRemainderNs;
};

#endif
