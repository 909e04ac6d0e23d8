#ifndef VELQUIN_CORE_TABLE_RUNNINGMEDIAN_H
#define VELQUIN_CORE_TABLE_RUNNINGMEDIAN_H

// The median of a stream of values in constant memory: the P-square
// estimator (Jain and Chlamtac, 1985), five markers whose heights follow the
// minimum, the quartiles, the median and the maximum and are moved along a
// parabola fitted through their neighbours. Exact for up to five values; for
// periodic traffic, whose gaps cluster tightly, it lands within the spread of
// the middle gaps.

#include <algorithm>
#include <cstdint>

class RunningMedian {
 public:
  void add(double value) {
    if (m_count < 5) {
      m_height[m_count++] = value;
      if (m_count == 5) start();
      return;
    }
    ++m_count;
    const int cell = cellOf(value);
    for (int i = cell + 1; i < 5; ++i) ++m_position[i];
    for (int i = 0; i < 5; ++i) m_desired[i] += step[i];
    for (int i = 1; i < 4; ++i) adjust(i);
  }

  uint64_t count() const { return m_count; }

  // 0 before the first value.
  double median() const {
    if (m_count >= 5) return m_height[2];
    if (m_count == 0) return 0.0;
    double sorted[5];
    std::copy(m_height, m_height + m_count, sorted);
    std::sort(sorted, sorted + m_count);
    const uint64_t middle = m_count / 2;
    return m_count % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }

 private:
  static constexpr double step[5] = {0.0, 0.25, 0.5, 0.75, 1.0};

  void start() {
    std::sort(m_height, m_height + 5);
    for (int i = 0; i < 5; ++i) {
      m_position[i] = i;
      m_desired[i] = 4 * step[i];
    }
  }

  int cellOf(double value) {
    if (value < m_height[0]) {
      m_height[0] = value;
      return 0;
    }
    if (value >= m_height[4]) {
      m_height[4] = value;
      return 3;
    }
    int cell = 0;
    while (value >= m_height[cell + 1]) ++cell;
    return cell;
  }

  void adjust(int i) {
    const double off = m_desired[i] - m_position[i];
    const bool up = off >= 1 && m_position[i + 1] - m_position[i] > 1;
    const bool down = off <= -1 && m_position[i - 1] - m_position[i] < -1;
    if (!up && !down) return;
    const int d = up ? 1 : -1;
    const double parabolic = parabolicHeight(i, d);
    if (m_height[i - 1] < parabolic && parabolic < m_height[i + 1]) {
      m_height[i] = parabolic;
    } else {
      m_height[i] += d * (m_height[i + d] - m_height[i]) / (m_position[i + d] - m_position[i]);
    }
    m_position[i] += d;
  }

  double parabolicHeight(int i, int d) const {
    const double below = m_position[i] - m_position[i - 1];
    const double above = m_position[i + 1] - m_position[i];
    return m_height[i] + d / (m_position[i + 1] - m_position[i - 1]) *
                             ((below + d) * (m_height[i + 1] - m_height[i]) / above +
                              (above - d) * (m_height[i] - m_height[i - 1]) / below);
  }

  uint64_t m_count = 0;
  double m_height[5] = {};
  double m_position[5] = {};
  double m_desired[5] = {};
};

#endif
