// The frames of a file, through its one time-ordered merge, as the batches of
// columns the statistics read.

#include <algorithm>
#include <cmath>
#include <memory>

#include "velquin/cBusMsg.h"
#include "velquin/cBusStatistics.h"
#include "velquin/cMdfMessageMerge.h"

namespace {

constexpr size_t batchRows = 4096;

struct ColumnBatch {
  int64_t timeNs[batchRows];
  uint8_t kind[batchRows];
  uint8_t channel[batchRows];
  uint32_t id[batchRows];
  uint8_t flags[batchRows];
  uint8_t dlc[batchRows];
  uint8_t dataLength[batchRows];
  uint8_t errorType[batchRows];
  size_t rows = 0;

  cBusFrameColumns view() const {
    cBusFrameColumns columns;
    columns.rows = rows;
    columns.timeNs = timeNs;
    columns.kind = kind;
    columns.channel = channel;
    columns.id = id;
    columns.flags = flags;
    columns.dlc = dlc;
    columns.dataLength = dataLength;
    columns.errorType = errorType;
    return columns;
  }
};

// The start time plus the offset in whole nanoseconds; false when that is no
// int64 (NaN, infinite, or centuries away).
bool absoluteNs(uint64_t startNs, double seconds, int64_t* timeNs) {
  const double offsetNs = std::nearbyint(seconds * 1e9);
  if (!(std::fabs(offsetNs) <= 9e18) || startNs > uint64_t{INT64_MAX}) return false;
  return !__builtin_add_overflow(static_cast<int64_t>(startNs), static_cast<int64_t>(offsetNs),
                                 timeNs);
}

bool passes(const cBusFrameFilter& filter, int64_t timeNs, uint8_t channel, uint32_t id) {
  if (timeNs < filter.startNs || timeNs >= filter.endNs) return false;
  if (!filter.channels.empty() &&
      std::find(filter.channels.begin(), filter.channels.end(), channel) == filter.channels.end()) {
    return false;
  }
  return filter.ids.empty() ||
         std::find(filter.ids.begin(), filter.ids.end(), id) != filter.ids.end();
}

void put(ColumnBatch& batch, const cBusMsg_s& message, cMdfRecord_type type, int64_t timeNs) {
  const size_t row = batch.rows++;
  batch.timeNs[row] = timeNs;
  batch.kind[row] = static_cast<uint8_t>(type);
  batch.id[row] = message.can.id;
  batch.dataLength[row] = static_cast<uint8_t>(std::min<uint64_t>(message.can.dataLength, 64));
  batch.errorType[row] = 0;
  batch.flags[row] = 0;
  batch.dlc[row] = 0;
  switch (type) {
    case cMdfRecord_type_CAN_DataFrame:
    case cMdfRecord_type_CAN_RemoteFrame:
      batch.channel[row] = message.can.busChannel;
      batch.dlc[row] = message.can.dlc;
      batch.flags[row] = uint8_t((message.can.ide ? cBusFrameFlag_extended : 0) |
                                 (message.can.edl ? cBusFrameFlag_fd : 0) |
                                 (message.can.brs ? cBusFrameFlag_bitRateSwitch : 0));
      break;
    case cMdfRecord_type_CAN_ErrorFrame:
      batch.channel[row] = message.canError.busChannel;
      batch.errorType[row] =
          static_cast<uint8_t>(std::min<uint32_t>(message.canError.errorType, 255));
      break;
    default:
      batch.channel[row] = message.lin.busChannel;
      batch.dlc[row] = static_cast<uint8_t>(message.lin.dataLength);
      break;
  }
}

}  // namespace

bool cBusStatistics_addFile(cBusStatistics* statistics, cMdf* file, uint64_t startNs,
                            const cBusFrameFilter& filter) {
  if (!statistics || !file) return false;
  std::unique_ptr<cMdfMessageMerge, void (*)(cMdfMessageMerge*)> merge(
      cMdfMessageMerge_ctor(file, filter.kinds, cMdfMessageMerge_sortOutOfOrder),
      cMdfMessageMerge_dtor);
  std::unique_ptr<ColumnBatch> batch(new (std::nothrow) ColumnBatch());
  if (!merge || !batch) return false;
  uint64_t withoutTime = 0;
  cMdfRecord_type type = cMdfRecord_type_Invalid;
  for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge.get(), &type));) {
    int64_t timeNs = 0;
    if (!absoluteNs(startNs, message->can.timestamp, &timeNs)) {
      ++withoutTime;
      continue;
    }
    const uint8_t channel = type == cMdfRecord_type_CAN_ErrorFrame ? message->canError.busChannel
                            : type == cMdfRecord_type_LIN_Frame    ? message->lin.busChannel
                                                                   : message->can.busChannel;
    if (!passes(filter, timeNs, channel, message->can.id)) continue;
    put(*batch, *message, type, timeNs);
    if (batch->rows == batchRows) {
      statistics->add(batch->view());
      batch->rows = 0;
    }
  }
  statistics->add(batch->view());
  statistics->countFramesWithoutTime(withoutTime);
  return true;
}
