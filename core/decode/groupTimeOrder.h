#ifndef VELQUIN_DECODE_GROUPTIMEORDER_H
#define VELQUIN_DECODE_GROUPTIMEORDER_H

// Whether a data group's records are in time order, found from their time
// stamp fields alone: no record is decoded, so a merge learns it for the
// cost of one read of the group's bytes before its first message.

#include "velquin/cIO.h"
#include "velquin/cMdfBlock_DG.h"

namespace velquin {
namespace decode {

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
