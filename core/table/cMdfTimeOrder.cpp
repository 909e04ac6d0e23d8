// The batch merge's order over times in memory, through the same time merge
// and key: a run of one input's rows that come before the next input's head
// is handed on without touching the heap.
#include "velquin/cMdfTimeOrder.h"

#include <limits>
#include <vector>

#include "decode/timeMerge.h"
#include "velquin/cMdfBatchMerge.h"

namespace {

struct Input {
  const int64_t* times = nullptr;
  size_t length = 0;
  size_t number = 0;   // its place among the inputs
  int64_t offset = 0;  // of its first row in the concatenation
  size_t position = 0;
  int64_t head = 0;  // the key of row `position`
  int64_t latest = std::numeric_limits<int64_t>::min();

  int64_t key() const { return head; }
  size_t rank() const { return number; }
  bool advance() {
    if (++position == length) return false;
    head = latest = cMdfBatchMerge_key(latest, times[position]);
    return true;
  }
};

}  // namespace

void cMdfTimeOrder_merge(const int64_t* const* times, const size_t* lengths, size_t inputs,
                         int64_t* order) {
  std::vector<Input> heads(inputs);
  velquin::decode::TimeMerge<Input> merge;
  merge.reserve(inputs);
  int64_t offset = 0;
  for (size_t i = 0; i < inputs; ++i) {
    Input& input = heads[i];
    input.times = times[i];
    input.length = lengths[i];
    input.number = i;
    input.offset = offset;
    offset += static_cast<int64_t>(lengths[i]);
    if (input.length == 0) continue;
    input.head = input.latest = cMdfBatchMerge_key(input.latest, input.times[0]);
    merge.push(&input);
  }
  while (Input* top = merge.top()) {
    const Input* next = merge.second();
    bool more;
    do {
      *order++ = top->offset + static_cast<int64_t>(top->position);
      more = top->advance();
    } while (more && (!next || velquin::decode::comesBefore(top->key(), top->rank(), next->key(),
                                                            next->rank())));
    if (more) {
      merge.topMoved();
    } else {
      merge.popTop();
    }
  }
}
