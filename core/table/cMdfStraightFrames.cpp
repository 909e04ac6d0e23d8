#include <algorithm>
#include <cstring>
#include <new>

#include "batchTime.h"
#include "decode/groupTimeOrder.h"
#include "faultedVector.h"
#include "straightFrames.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"

namespace {

// Rows decoded per call of the column decoder.
constexpr size_t kRunRows = 4096;

// The one data group holding messages of the kinds, or null.
cMdfBlock_DG_t* onlyGroupOf(cMdf* file, uint32_t kinds) {
  const cdeq_cMdfBlockP* list = cMdf_getDataGroups(file);
  if (!list) return nullptr;
  cMdfBlock_DG_t* only = nullptr;
  for (const cMdfBlockRef& block : *list) {
    cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t_mut(block.get());
    if (!group || !cMdfBlock_DG_holdsRecordTypes(group, kinds)) continue;
    if (only) return nullptr;
    only = group;
  }
  return only;
}

// The records the group's data holds: a straight group has one channel
// group, of fixed-length records without record ids.
uint64_t recordsOf(const cMdfBlock_DG_t& group) {
  const cMdfRecordMap& map = cMdfBlock_DG_recordMap(&group);
  if (map.size() != 1 || map.begin()->second.recordLength <= 0) return 0;
  const uint64_t length =
      group.recordIdSize + static_cast<uint64_t>(map.begin()->second.recordLength);
  return cMdfRecordBytes_size(group.data.get()) / length;
}

bool inTimeOrder(const cMdfBlock_DG_t& group) {
  const cMdfOwnedStream records(cMdfRecordBytes_open(group.data.get()));
  return records && velquin::decode::scanTimeOrder(group, records.get()) ==
                        velquin::decode::TimeOrder::nondecreasing;
}

}  // namespace

std::unique_ptr<cMdfStraightFrames> cMdfStraightFrames::open(cMdf* file, uint32_t kinds) {
  if (!file || !((kinds >> cMdfRecord_type_CAN_DataFrame) & 1u)) return nullptr;
  cMdfBlock_DG_t* group = onlyGroupOf(file, kinds);
  if (!group || !cMdfCanFrameColumns::fits(group) || !inTimeOrder(*group)) return nullptr;
  try {
    std::unique_ptr<cMdfCanFrameColumns> decoder = cMdfCanFrameColumns::open(group);
    if (!decoder) return nullptr;
    return std::unique_ptr<cMdfStraightFrames>(
        new cMdfStraightFrames(std::move(decoder), recordsOf(*group)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

cMdfStraightFrames::cMdfStraightFrames(std::unique_ptr<cMdfCanFrameColumns> decoder,
                                       uint64_t records)
    : m_decoder(std::move(decoder)),
      m_recordsLeft(records),
      m_seconds(kRunRows),
      m_payloadEnds(kRunRows),
      m_payload(kRunRows * cMdfCanFrameColumns::kMaxRowPayload) {}

size_t cMdfStraightFrames::fill(cMdfBatch& batch, size_t from, size_t to, uint64_t startTimeNs,
                                bool* failed) {
  size_t row = from;
  const size_t room = std::min(to, batch.timeNs.size());
  while (row < room && m_decoder->more(failed)) {
    cMdfCanFrameColumnsRun run;
    run.rows = std::min(room - row, kRunRows);
    run.timestamp = m_seconds.data();
    run.busChannel = batch.busChannel.data() + row;
    run.id = batch.id.data() + row;
    run.ide = batch.ide.data() + row;
    run.dlc = batch.dlc.data() + row;
    run.dataLength = batch.dataLength.data() + row;
    run.dir = batch.dir.data() + row;
    run.edl = batch.edl.data() + row;
    run.esi = batch.esi.data() + row;
    run.brs = batch.brs.data() + row;
    run.payload = m_payload.data();
    run.payloadRoom = m_payload.size();
    run.payloadEnds = m_payloadEnds.data();
    size_t payloadBytes = 0;
    const size_t count = m_decoder->decode(run, &payloadBytes);
    const int32_t base = batch.payloadOffsets[row];
    for (size_t i = 0; i < count; ++i) {
      batch.timeNs[row + i] = velquin::table::absoluteNs(startTimeNs, m_seconds[i]);
      batch.payloadOffsets[row + i + 1] = base + static_cast<int32_t>(m_payloadEnds[i]);
    }
    if (count > 0 && batch.payload.size() + payloadBytes > batch.payload.capacity()) {
      // Room for the rest of the batch at this run's bytes a row, rather
      // than copying the payload each time it outgrows its room.
      const size_t perRow = (payloadBytes + count - 1) / count;
      velquin::table::reserveFaulted(batch.payload, batch.payload.size() + payloadBytes +
                                                        (batch.timeNs.size() - row) * perRow);
    }
    batch.payload.insert(batch.payload.end(), m_payload.data(), m_payload.data() + payloadBytes);
    row += count;
    m_recordsLeft -= std::min<uint64_t>(m_recordsLeft, count);
  }
  std::fill(batch.kind.begin() + from, batch.kind.begin() + row, cMdfRecord_type_CAN_DataFrame);
  for (std::vector<uint8_t>* absent :
       {&batch.remote, &batch.errorType, &batch.receivedDataBytesCount}) {
    std::fill(absent->begin() + from, absent->begin() + row, 0);
  }
  return row;
}
