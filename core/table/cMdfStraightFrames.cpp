#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "batchTime.h"
#include "batchWorkers.h"
#include "faultedVector.h"
#include "straightFrames.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"

namespace {

// Rows a thread takes at a time: small enough that a few threads share a
// batch of 65536 rows, large enough that handing them out costs nothing.
constexpr size_t kShareRows = 8192;
// Time stamps a share converts at a time, from a copy on its own stack.
constexpr size_t kTimeRows = 1024;
// Below this, rows are not worth waking a thread for.
constexpr size_t kSharedRunRows = 2 * kShareRows;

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

uint64_t recordLengthOf(const cMdfBlock_DG_t& group) {
  const cMdfRecordMap& map = cMdfBlock_DG_recordMap(&group);
  if (map.size() != 1 || map.begin()->second.recordLength <= 0) return 0;
  return group.recordIdSize + static_cast<uint64_t>(map.begin()->second.recordLength);
}

// Every per-row column of the batch with the values it holds for `rows`
// rows: visit(column, count).
template <class Visit>
void eachColumn(cMdfBatch& batch, size_t rows, Visit&& visit) {
  visit(batch.timeNs, rows);
  visit(batch.id, rows);
  visit(batch.payloadOffsets, rows + 1);
  for (std::vector<uint8_t>* column :
       {&batch.kind, &batch.busChannel, &batch.ide, &batch.dir, &batch.edl, &batch.esi, &batch.brs,
        &batch.remote, &batch.errorType, &batch.receivedDataBytesCount, &batch.dlc,
        &batch.dataLength}) {
    visit(*column, rows);
  }
}

// A column's room is taken on the thread that fills the batches, so that
// every batch's memory comes from the one heap the batches go back to (a
// worker's heap would keep what was freed into it to that worker); a task
// then faults the pages in and clears them, which allocates nothing.
template <class T>
void faultIn(std::vector<T>& column, size_t count) {
  if (count > column.size()) {
    velquin::table::populateForWriting(column.data() + column.size(),
                                       (count - column.size()) * sizeof(T));
  }
  column.resize(count);
}

// Rows [first, end) of a share.
struct Share {
  size_t first;
  size_t end;
};

Share shareOf(size_t share, size_t count) {
  return {share * kShareRows, std::min(count, (share + 1) * kShareRows)};
}

// How the time stamps of a share run: whether they never decrease (NaN
// passed over), and the first and last that are a number (NaN: none).
struct ShareOrder {
  bool ordered = true;
  double first = NAN;
  double last = NAN;
};

}  // namespace

std::unique_ptr<cMdfStraightFrames> cMdfStraightFrames::open(cMdf* file, uint32_t kinds,
                                                             size_t batchRows) {
  if (!file || !((kinds >> cMdfRecord_type_CAN_DataFrame) & 1u)) return nullptr;
  cMdfBlock_DG_t* group = onlyGroupOf(file, kinds);
  if (!group || !cMdfCanFrameColumns::fits(group)) return nullptr;
  try {
    std::unique_ptr<cMdfCanFrameColumns> decoder = cMdfCanFrameColumns::open(group);
    if (!decoder) return nullptr;
    const uint64_t length = recordLengthOf(*group);
    const uint64_t records = length > 0 ? cMdfRecordBytes_size(group->data.get()) / length : 0;
    std::unique_ptr<cMdfStraightFrames> frames(
        new cMdfStraightFrames(std::move(decoder), records, length));
    if (records >= kSharedRunRows) frames->m_workers = cMdfBatchWorkers::start();
    frames->m_payloadPerRow = frames->samplePayloadPerRow();
    // Every caller takes a first batch: its memory is faulted in while the
    // order is checked.
    frames->prepareNext(static_cast<size_t>(std::min<uint64_t>(records, batchRows)),
                        frames->m_payloadPerRow);
    if (!frames->recordsInTimeOrder()) return nullptr;
    return frames;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The payload bytes a row takes, from the first records, with some room to
// spare: the payload's memory is faulted in ahead for as many.
size_t cMdfStraightFrames::samplePayloadPerRow() {
  constexpr size_t kSampleRows = 1024;
  size_t perRow = cCanMsg_maxDataLength / 8;
  bool failed = false;
  if (m_decoder->more(&failed)) {
    size_t records = 0;
    uint64_t readable = 0;
    const uint8_t* first = m_decoder->piece(&records, &readable);
    std::vector<double> times(std::min(records, kSampleRows));
    std::vector<uint32_t> ids(times.size());
    std::vector<uint8_t> bytes(times.size() * 9);
    cMdfCanFrameColumnsRun run;
    run.rows = times.size();
    run.timestamp = times.data();
    run.id = ids.data();
    uint8_t** const columns[] = {&run.busChannel, &run.ide, &run.dlc, &run.dataLength,
                                 &run.dir,        &run.edl, &run.esi, &run.brs};
    for (size_t at = 0; at < std::size(columns); ++at) *columns[at] = &bytes[at * run.rows];
    m_decoder->decodeFields(first, run);
    size_t total = 0;
    for (size_t i = 0; i < run.rows; ++i) total += run.dataLength[i];
    if (run.rows > 0) perRow = (total + run.rows - 1) / run.rows;
  }
  m_decoder->rewind();
  return perRow + perRow / 8 + 1;
}

// Whether the records' time stamps never decrease, NaN passed over: what
// makes the merge keep a group in record order. Read from the records a
// decode reads (those behind damaged blocks included), before any row is
// given out; the decoder is back at the first record after.
bool cMdfStraightFrames::recordsInTimeOrder() {
  const cMdfCanFrameColumns& decoder = *m_decoder;
  double previous = -INFINITY;
  bool failed = false;
  std::vector<ShareOrder> orders;
  while (m_decoder->more(&failed)) {
    size_t records = 0;
    uint64_t readable = 0;
    const uint8_t* first = m_decoder->piece(&records, &readable);
    orders.assign((records + kShareRows - 1) / kShareRows, ShareOrder{});
    runTasks(orders.size(), [&](size_t at) {
      const Share share = shareOf(at, records);
      ShareOrder& order = orders[at];
      double last = -INFINITY;
      double times[kTimeRows];
      for (size_t from = share.first; from < share.end && order.ordered; from += kTimeRows) {
        const size_t rows = std::min(kTimeRows, share.end - from);
        decoder.decodeTimes(first + from * m_recordLength, rows, times);
        for (size_t i = 0; i < rows && std::isnan(order.first); ++i) order.first = times[i];
        for (size_t i = 0; i < rows; ++i) {
          if (times[i] < last) order.ordered = false;
          if (!std::isnan(times[i])) last = times[i];
        }
      }
      if (!std::isnan(order.first)) order.last = last;
    });
    for (const ShareOrder& order : orders) {
      if (!order.ordered || order.first < previous) return false;
      if (!std::isnan(order.last)) previous = order.last;
    }
    m_decoder->skip(records);
  }
  m_decoder->rewind();
  return !failed;
}

cMdfStraightFrames::cMdfStraightFrames(std::unique_ptr<cMdfCanFrameColumns> decoder,
                                       uint64_t records, uint64_t recordLength)
    : m_decoder(std::move(decoder)), m_recordsLeft(records), m_recordLength(recordLength) {}

cMdfStraightFrames::~cMdfStraightFrames() {
  if (!m_workers) return;
  // The batch being made must not go before the tasks making it; in a
  // forked child they never end, and it is left.
  if (m_workers->forked()) (void)m_next.release();
  m_workers->waitPosted();
}

// One task a column, posted: each faults its column in for `rows` rows.
void cMdfStraightFrames::prepareNext(size_t rows, size_t payloadPerRow) {
  if (!m_workers || m_next) return;
  auto next = std::make_unique<cMdfBatch>();
  const size_t payloadBytes = rows * std::max<size_t>(payloadPerRow, 1);
  try {
    eachColumn(*next, rows, [](auto& column, size_t count) { column.reserve(count); });
    next->payload.reserve(payloadBytes);
  } catch (const std::bad_alloc&) {
    return;  // made when it is asked for instead
  }
  m_next = std::move(next);
  cMdfBatch& batch = *m_next;
  eachColumn(batch, rows, [&](auto& column, size_t count) {
    m_workers->post([&column, count] { faultIn(column, count); });
  });
  m_workers->post([&batch, payloadBytes] {
    velquin::table::populateForWriting(batch.payload.data(), payloadBytes);
  });
}

std::unique_ptr<cMdfBatch> cMdfStraightFrames::readyBatch() {
  m_faultedPayload = nullptr;
  if (!m_next) return std::make_unique<cMdfBatch>();
  if (m_workers->forked()) {
    (void)m_next.release();
    return std::make_unique<cMdfBatch>();
  }
  m_workers->waitPosted();
  std::unique_ptr<cMdfBatch> ready = std::move(m_next);
  m_faultedPayload = ready->payload.data();
  m_faultedPayloadBytes = ready->payload.capacity();
  return ready;
}

void cMdfStraightFrames::runTasks(size_t count, const std::function<void(size_t)>& task) {
  if (m_workers) {
    m_workers->run(count, task);
  } else {
    for (size_t at = 0; at < count; ++at) task(at);
  }
}

// Each column faulted in and cleared on a thread of its own: that costs
// as much as decoding into it. The payload only has room set aside; its
// pages fault in as its shares are known.
void cMdfStraightFrames::makeColumns(cMdfBatch& batch, size_t room, size_t payloadPerRow) {
  std::vector<std::function<void()>> jobs;
  eachColumn(batch, room, [&](auto& column, size_t count) {
    column.reserve(count);
    jobs.push_back([&column, count] { faultIn(column, count); });
  });
  runTasks(jobs.size(), [&](size_t job) { jobs[job](); });
  batch.payloadOffsets[0] = 0;
  batch.payload.clear();
  batch.payload.reserve(room * std::max<size_t>(payloadPerRow, 1));
}

size_t cMdfStraightFrames::fill(cMdfBatch& batch, size_t room, size_t payloadPerRow,
                                uint64_t startTimeNs, bool* failed) {
  *failed = false;
  if (!m_workers && room >= kSharedRunRows) m_workers = cMdfBatchWorkers::start();
  makeColumns(batch, room, payloadPerRow);
  size_t row = 0;
  while (row < room && m_decoder->more(failed)) {
    size_t records = 0;
    uint64_t readable = 0;
    const uint8_t* first = m_decoder->piece(&records, &readable);
    const size_t count = std::min(room - row, records);
    decodeRows(batch, row, first, readable, count, startTimeNs);
    m_decoder->skip(count);
    row += count;
    m_recordsLeft -= std::min<uint64_t>(m_recordsLeft, count);
  }
  m_faultedPayload = nullptr;
  return row;
}

// Rows row .. row + count of the batch from the records where they lie.
void cMdfStraightFrames::decodeRows(cMdfBatch& batch, size_t row, const uint8_t* records,
                                    uint64_t readable, size_t count, uint64_t startTimeNs) {
  const size_t shares = (count + kShareRows - 1) / kShareRows;
  m_shareEnds.assign(shares, 0);
  const cMdfCanFrameColumns& decoder = *m_decoder;
  runTasks(count >= kSharedRunRows ? shares : 1, [&](size_t task) {
    // Alone, one task takes every share in turn.
    const size_t from = count >= kSharedRunRows ? task : 0;
    const size_t to = count >= kSharedRunRows ? task + 1 : shares;
    for (size_t at = from; at < to; ++at) {
      const Share share = shareOf(at, count);
      double seconds[kTimeRows];
      size_t bytes = 0;
      for (size_t first = share.first; first < share.end; first += kTimeRows) {
        const size_t at_row = row + first;
        cMdfCanFrameColumnsRun run;
        run.rows = std::min(kTimeRows, share.end - first);
        run.timestamp = seconds;
        run.busChannel = batch.busChannel.data() + at_row;
        run.id = batch.id.data() + at_row;
        run.ide = batch.ide.data() + at_row;
        run.dlc = batch.dlc.data() + at_row;
        run.dataLength = batch.dataLength.data() + at_row;
        run.dir = batch.dir.data() + at_row;
        run.edl = batch.edl.data() + at_row;
        run.esi = batch.esi.data() + at_row;
        run.brs = batch.brs.data() + at_row;
        decoder.decodeFields(records + first * m_recordLength, run);
        int64_t* const times = batch.timeNs.data() + at_row;
        for (size_t i = 0; i < run.rows; ++i) {
          times[i] = velquin::table::absoluteNs(startTimeNs, seconds[i]);
          bytes += run.dataLength[i];
        }
      }
      const size_t begin = row + share.first, end = row + share.end;
      std::memset(batch.kind.data() + begin, cMdfRecord_type_CAN_DataFrame, end - begin);
      for (std::vector<uint8_t>* absent :
           {&batch.remote, &batch.errorType, &batch.receivedDataBytesCount}) {
        std::memset(absent->data() + begin, 0, end - begin);
      }
      m_shareEnds[at] = bytes;
    }
  });
  // Where each share's payload goes, now that every row's length is known.
  const size_t base = batch.payload.size();
  size_t end = base;
  for (size_t& share : m_shareEnds) end = share += end;
  if (end > batch.payload.capacity()) batch.payload.reserve(end + (end - base) / 8);
  runTasks(count >= kSharedRunRows ? shares : 1, [&](size_t at) {
    if (count < kSharedRunRows) at = shares - 1;
    size_t start = count >= kSharedRunRows && at > 0 ? m_shareEnds[at - 1] : base;
    // What was made ready is faulted in already.
    if (batch.payload.data() == m_faultedPayload) start = std::max(start, m_faultedPayloadBytes);
    if (start < m_shareEnds[at]) {
      velquin::table::populateForWriting(batch.payload.data() + start, m_shareEnds[at] - start);
    }
  });
  batch.payload.resize(end);
  runTasks(count >= kSharedRunRows ? shares : 1, [&](size_t task) {
    const size_t from = count >= kSharedRunRows ? task : 0;
    const size_t to = count >= kSharedRunRows ? task + 1 : shares;
    for (size_t at = from; at < to; ++at) {
      const Share share = shareOf(at, count);
      const size_t start = at == 0 ? base : m_shareEnds[at - 1];
      const uint64_t skipped = share.first * m_recordLength;
      decoder.copyPayloads(records + skipped, readable - skipped, share.end - share.first,
                           batch.dataLength.data() + row + share.first,
                           batch.payload.data() + start, batch.payload.data() + m_shareEnds[at]);
      int32_t* const offsets = batch.payloadOffsets.data() + row + 1;
      const uint8_t* const lengths = batch.dataLength.data() + row;
      int32_t offset = static_cast<int32_t>(start);
      for (size_t i = share.first; i < share.end; ++i) offsets[i] = offset += lengths[i];
    }
  });
}
