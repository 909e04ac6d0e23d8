#ifndef VELQUIN_CMDFTIMEORDER_H
#define VELQUIN_CMDFTIMEORDER_H

// The time order of a table's rows, collected data group after data group:
// each group's rows form one run, stably sorted when they are not in order,
// and neighbouring runs merged pairwise, the earlier group's rows first on
// equal times (NaN last). That is the order the message merge gives, so a
// table and get_iterator agree row for row.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "velquin/cMdfMessageMerge.h"

namespace velquin {
namespace table {

// Row indices in time order; empty when the rows already are (the common
// case: one data group written in time order). runStarts: the first row of
// each run, ascending. timeOf(row) gives a row's time stamp.
template <class TimeOf>
std::vector<size_t> timeOrder(size_t count, const std::vector<size_t>& runStarts, TimeOf timeOf) {
  const auto earlier = [&timeOf](size_t lhs, size_t rhs) {
    return cMdfMessageMerge_earlier(timeOf(lhs), timeOf(rhs));
  };
  bool inOrder = true;
  for (size_t row = 1; row < count && inOrder; ++row) inOrder = !earlier(row, row - 1);
  if (inOrder) return {};

  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<size_t> bounds;
  for (size_t start : runStarts) {
    if (start < count && (bounds.empty() || start > bounds.back())) bounds.push_back(start);
  }
  if (bounds.empty() || bounds.front() != 0) bounds.insert(bounds.begin(), 0);
  bounds.push_back(count);
  for (size_t run = 0; run + 1 < bounds.size(); ++run) {
    const auto first = order.begin() + bounds[run], end = order.begin() + bounds[run + 1];
    if (!std::is_sorted(first, end, earlier)) std::stable_sort(first, end, earlier);
  }
  // Neighbouring runs merged pairwise, level by level: log2(runs) passes.
  while (bounds.size() > 2) {
    std::vector<size_t> merged{0};
    for (size_t run = 0; run + 1 < bounds.size(); run += 2) {
      const bool pair = run + 2 < bounds.size();
      const size_t end = pair ? bounds[run + 2] : bounds[run + 1];
      if (pair) {
        std::inplace_merge(order.begin() + bounds[run], order.begin() + bounds[run + 1],
                           order.begin() + end, earlier);
      }
      merged.push_back(end);
    }
    bounds.swap(merged);
  }
  return order;
}

}  // namespace table
}  // namespace velquin

#endif
