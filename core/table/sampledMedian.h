#ifndef VELQUIN_CORE_TABLE_SAMPLEDMEDIAN_H
#define VELQUIN_CORE_TABLE_SAMPLEDMEDIAN_H

// The median of a stream of values in bounded memory: the median of a uniform
// random sample of at most `capacity` of them (reservoir sampling, Vitter's
// algorithm L), exact while the stream is no longer than the sample. Logged
// periods tie a lot (loggers stamp in microseconds), which throws marker
// estimators such as P-square off; a sample keeps the ties. With 256 values
// the median of jittered periods lands within a tenth of their standard
// deviation or so. The generator is seeded the same way for every stream, so
// the same file gives the same figures.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

class SampledMedian {
 public:
  static constexpr uint32_t capacity = 256;

  void add(double value) {
    ++m_count;
    if (m_sample.size() < capacity) {
      m_sample.push_back(static_cast<float>(value));
      if (m_sample.size() == capacity) startSkipping();
      return;
    }
    if (m_count < m_next) return;
    m_sample[nextRandom() % capacity] = static_cast<float>(value);
    skip();
  }

  uint64_t count() const { return m_count; }

  // 0 before the first value.
  double median() const {
    if (m_sample.empty()) return 0.0;
    std::vector<float> sorted(m_sample);
    const size_t middle = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + middle, sorted.end());
    const double upper = sorted[middle];
    if (sorted.size() % 2) return upper;
    const double lower = *std::max_element(sorted.begin(), sorted.begin() + middle);
    return (lower + upper) / 2;
  }

 private:
  // Algorithm L (Li, 1994): the number of values to pass over before the
  // next one enters the sample follows from two random numbers, so most
  // values cost one comparison instead of a random number each.
  void startSkipping() {
    m_weight = std::exp(std::log(uniform()) / capacity);
    m_next = m_count;
    skip();
  }

  void skip() {
    m_next += static_cast<uint64_t>(std::floor(std::log(uniform()) / std::log1p(-m_weight))) + 1;
    m_weight *= std::exp(std::log(uniform()) / capacity);
  }

  // In (0, 1).
  double uniform() { return (static_cast<double>(nextRandom() >> 11) + 0.5) * 0x1p-53; }

  uint64_t nextRandom() {
    // xorshift64*: plenty for picking slots.
    m_state ^= m_state >> 12;
    m_state ^= m_state << 25;
    m_state ^= m_state >> 27;
    return m_state * 2685821657736338717ull;
  }

  uint64_t m_count = 0;
  uint64_t m_next = 0;
  double m_weight = 0.0;
  uint64_t m_state = 0x9E3779B97F4A7C15ull;
  std::vector<float> m_sample;
};

#endif
