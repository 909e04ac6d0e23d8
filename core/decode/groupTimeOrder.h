#ifndef VELQUIN_DECODE_GROUPTIMEORDER_H
#define VELQUIN_DECODE_GROUPTIMEORDER_H

// Whether a data group's records are in time order, found from their time
// stamp fields alone: no record is decoded, so a merge learns it for the
// cost of one read of the group's bytes before its first message.

#include <algorithm>
#include <cmath>

#include "velquin/cIO.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfMessageMerge.h"
#include "velquin/cMdfRecordAccess.h"

namespace velquin {
namespace decode {

// The rule by which a group is in time order, one time stamp after
// another: none lies below the last one before it that was a number (NaN is
// passed over). *last: that one, -INFINITY before the first.
inline bool keepsTimeOrder(double time, double* last) {
  if (time < *last) return false;
  if (!std::isnan(time)) *last = time;
  return true;
}

// Whether the merge sorts the group whatever its time stamps: its records
// interleave several channel groups.
inline bool interleavesChannelGroups(const cMdfBlock_DG_t& group) {
  return cMdfBlock_DG_recordMap(&group).size() > 1;
}

// The order in which the merge gives the records of a group it sorts: by
// time stamp, NaN last, equal ones in record order. timeOf(element): the
// time stamp of an element in [first, last).
template <class Iterator, class TimeOf>
void sortByTime(Iterator first, Iterator last, TimeOf timeOf) {
  const auto earlier = [&timeOf](const auto& lhs, const auto& rhs) {
    return cMdfMessageMerge_earlier(timeOf(lhs), timeOf(rhs));
  };
  // Sorting what is sorted already changes nothing and costs a pass only.
  if (!std::is_sorted(first, last, earlier)) std::stable_sort(first, last, earlier);
}

enum class TimeOrder {
  nondecreasing,  // every record's time stamp, NaN passed over
  unknown,        // not decided without decoding: the group's layout is not a plain one
};

// records: the group's record bytes (cMdfRecordBytes), read from the start;
// its position moves. Says nondecreasing only for a group of one channel
// group without record ids, whose time stamp (if any) is one numeric rule
// that every decoder stores as the message's time, when every record the
// group's size promises arrived. A walk that decodes each record then gives
// the same time stamps in the same order.
TimeOrder scanTimeOrder(const cMdfBlock_DG_t& group, cIO_s* records);

}  // namespace decode
}  // namespace velquin

#endif
