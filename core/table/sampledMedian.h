#ifndef VELQUIN_CORE_TABLE_SAMPLEDMEDIAN_H
#define VELQUIN_CORE_TABLE_SAMPLEDMEDIAN_H

// The median of a stream of values in bounded memory: the median of a uniform
// random sample of at most `capacity` of them (reservoir sampling, Vitter's
// algorithm R), exact while the stream is no longer than the sample. Logged
// periods tie a lot (loggers stamp in microseconds), which throws marker
// estimators such as P-square off; a sample keeps the ties. With 256 values
// the median of jittered periods lands within a tenth of their standard
// deviation or so. The generator is seeded the same way for every stream, so
// the same file gives the same figures.

#include <algorithm>
#include <cstdint>
#include <vector>

class SampledMedian {
 public:
  static constexpr uint32_t capacity = 256;

  void add(double value) {
    ++m_count;
    if (m_sample.size() < capacity) {
      m_sample.push_back(static_cast<float>(value));
      return;
    }
    // A uniform slot in [0, count) by a multiply instead of a division: the
    // value stays in the sample with probability capacity / count.
    const uint64_t slot =
        static_cast<uint64_t>((static_cast<unsigned __int128>(nextRandom()) * m_count) >> 64);
    if (slot < capacity) m_sample[slot] = static_cast<float>(value);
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
  uint64_t nextRandom() {
    // xorshift64*: plenty for picking slots.
    m_state ^= m_state >> 12;
    m_state ^= m_state << 25;
    m_state ^= m_state >> 27;
    return m_state * 2685821657736338717ull;
  }

  uint64_t m_count = 0;
  uint64_t m_state = 0x9E3779B97F4A7C15ull;
  std::vector<float> m_sample;
};

#endif
