#ifndef VELQUIN_DECODE_TIMEMERGE_H
#define VELQUIN_DECODE_TIMEMERGE_H

// The one time order of velquin's merges and the k-way heap that keeps it:
// the message merge (cMdfMessageMerge.cpp) puts a file's data groups in it,
// the batch merge (core/table/cMdfBatchMerge.cpp) the batch streams of
// several files. Each input offers its head: a key and its rank (its place
// among the inputs). The earlier key comes first, a key that is no time
// after every time; equal keys go in rank order. Only heads meet, so each
// input's own order is never changed.
//
// An input type gives key() (double seconds, NaN for no time, or int64_t
// nanoseconds with no time as the largest value) and rank().

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "velquin/cMdfMessageMerge.h"

namespace velquin {
namespace decode {

inline bool keyEarlier(double lhs, double rhs) { return cMdfMessageMerge_earlier(lhs, rhs); }
inline bool keyEarlier(int64_t lhs, int64_t rhs) { return lhs < rhs; }

// Whether a head of (key, rank) comes before one of (otherKey, otherRank).
template <class Key>
bool comesBefore(Key key, size_t rank, Key otherKey, size_t otherRank) {
  if (keyEarlier(key, otherKey)) return true;
  if (keyEarlier(otherKey, key)) return false;
  return rank < otherRank;
}

template <class Input>
class TimeMerge {
 public:
  void reserve(size_t inputs) { m_heap.reserve(inputs); }
  bool empty() const { return m_heap.empty(); }
  void clear() { m_heap.clear(); }

  // An input with a head to offer.
  void push(Input* input) {
    m_heap.push_back(input);
    std::push_heap(m_heap.begin(), m_heap.end(), comesLater);
  }
  // The input whose head comes first; null when none is left.
  Input* top() const { return m_heap.empty() ? nullptr : m_heap.front(); }
  // The same, taken out of the merge until it is pushed again.
  Input* pop() {
    if (m_heap.empty()) return nullptr;
    std::pop_heap(m_heap.begin(), m_heap.end(), comesLater);
    Input* input = m_heap.back();
    m_heap.pop_back();
    return input;
  }

 private:
  // Heap order: the input whose head comes first is on top.
  static bool comesLater(const Input* lhs, const Input* rhs) {
    return comesBefore(rhs->key(), rhs->rank(), lhs->key(), lhs->rank());
  }

  std::vector<Input*> m_heap;
};

}  // namespace decode
}  // namespace velquin

#endif
