// Walks of every data group that answer about the file as a whole: its
// first message, and how many records of each kind it holds.
#include <algorithm>
#include <cmath>
#include <limits>

#include "velquin/cMdfSource.h"

namespace {

// Relies on the message kinds being consecutive in the enum; countRecords uses the distance from
// the first one as an index into perKind.
bool isMessageKind(int kind) {
  return kind >= cMdfRecord_type_CAN_DataFrame && kind <= cMdfRecord_type_LIN_Frame;
}

}  // namespace

// Looks at the first record of each group only: groups starting at 2.5 and 1.0 give 1.0. *seconds
// is written only on true; on false, *noMemory tells a failed walk from a file without a usable
// first message.
bool cMdfSource::earliestFirstTime(double* seconds, bool* noMemory) const {
  double earliest = std::numeric_limits<double>::max();
  bool found = false;
  *noMemory = false;
  for (cMdfBlock_DG_t* group : dataGroups()) {
    const Walker container = walker(group);
    if (!container) {
      *noMemory = true;
      return false;
    }
    const cMdfBusMsgContainer_iter first = cMdfBusMsgContainer_begin(container.get());
    // A NaN would lose the comparison in std::min yet set `found`, and the largest double could be
    // returned as a time.
    if (first.message && isMessageKind(first.type) && !std::isnan(first.message->can.timestamp)) {
      earliest = std::min(earliest, first.message->can.timestamp);
      found = true;
    }
  }
  if (found) *seconds = earliest;
  return found;
}

// When stopped or out of memory, *counts holds only the groups finished so far. `stop` must hold a
// callable, since calling an empty std::function throws.
cMdfSourceWalk cMdfSource::countRecords(std::vector<cMdfSourceGroupCount>* counts,
                                        const std::function<bool()>& stop) const {
  counts->clear();
  uint64_t steps = 0;
  for (cMdfBlock_DG_t* group : dataGroups()) {
    cMdfSourceGroupCount count;
    {
      const Walker container = walker(group);
      if (!container) return cMdfSourceWalk::noMemory;
      for (cMdfBusMsgContainer_iter step = cMdfBusMsgContainer_begin(container.get()); step.message;
           cMdfBusMsgContainer_next(&step)) {
        // Asks once every 65536 records, counted across groups, to keep the call out of most
        // steps.
        if ((++steps & 0xFFFF) == 0 && stop()) return cMdfSourceWalk::stopped;
        if (isMessageKind(step.type)) {
          ++count.perKind[step.type - cMdfRecord_type_CAN_DataFrame];
        } else {
          ++count.undecoded;
        }
      }
    }
    counts->push_back(count);
    if (stop()) return cMdfSourceWalk::stopped;
  }
  return cMdfSourceWalk::done;
}
