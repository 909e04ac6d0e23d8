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

// A binary heap of the inputs by their heads. The input on top stays there
// while its head is used: once the head moves on, topMoved() puts it back
// in order in one pass down, and second() is the input that would come
// next, so a caller can hand on the top's run of rows before it.
template <class Input>
class TimeMerge {
 public:
  void reserve(size_t inputs) { m_heap.reserve(inputs); }
  bool empty() const { return m_heap.empty(); }
  void clear() { m_heap.clear(); }

  // An input with a head to offer.
  void push(Input* input) {
    m_heap.push_back(input);
    size_t at = m_heap.size() - 1;
    while (at > 0) {
      const size_t parent = (at - 1) / 2;
      if (!before(m_heap[at], m_heap[parent])) break;
      std::swap(m_heap[at], m_heap[parent]);
      at = parent;
    }
  }
  // The input whose head comes first; null when none is left.
  Input* top() const { return m_heap.empty() ? nullptr : m_heap.front(); }
  // The input whose head comes first after the top's; null when none.
  Input* second() const {
    if (m_heap.size() < 2) return nullptr;
    if (m_heap.size() == 2 || before(m_heap[1], m_heap[2])) return m_heap[1];
    return m_heap[2];
  }
  // The top's head has moved on.
  void topMoved() { siftDown(0); }
  // The top has no head left: out of the merge.
  void popTop() {
    m_heap.front() = m_heap.back();
    m_heap.pop_back();
    if (!m_heap.empty()) siftDown(0);
  }

 private:
  static bool before(const Input* lhs, const Input* rhs) {
    return comesBefore(lhs->key(), lhs->rank(), rhs->key(), rhs->rank());
  }

  void siftDown(size_t at) {
    const size_t size = m_heap.size();
    for (;;) {
      const size_t left = 2 * at + 1;
      if (left >= size) return;
      const size_t right = left + 1;
      const size_t child = right < size && before(m_heap[right], m_heap[left]) ? right : left;
      if (!before(m_heap[child], m_heap[at])) return;
      std::swap(m_heap[at], m_heap[child]);
      at = child;
    }
  }

  std::vector<Input*> m_heap;
};

}  // namespace decode
}  // namespace velquin

#endif
