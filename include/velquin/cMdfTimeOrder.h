#ifndef VELQUIN_CMDFTIMEORDER_H
#define VELQUIN_CMDFTIMEORDER_H

// The batch merge's order (cMdfBatchMerge.h) over rows already in memory:
// the times of several inputs (the per-file tables of a fleet), each in its
// own order, merged into the positions of their rows in the inputs put one
// after another. Equal times keep the order of the inputs, each input's own
// order is kept, and a row without a time (cMdfBatch_noTime, which is also
// pandas' NaT) counts as after every time, and so do the rows after it in
// its input.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// times[i] holds lengths[i] nanosecond times (null when lengths[i] is 0);
// order receives the sum of the lengths, each a position in the
// concatenation of the inputs.
void cMdfTimeOrder_merge(const int64_t* const* times, const size_t* lengths, size_t inputs,
                         int64_t* order);

#ifdef __cplusplus
}
#endif

#endif
