// The batch producer: the merge's messages, kept or dropped by the filter,
// appended row by row to columns of at most batchRows rows.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "batchFields.h"
#include "batchPreparer.h"
#include "batchTime.h"
#include "faultedVector.h"
#include "straightFrames.h"
#include "velquin/cMdfBatch.h"
#include "velquin/cMdfSource.h"

namespace {

bool isBatchKind(cMdfRecord_type type) {
  return type >= cMdfRecord_type_CAN_DataFrame && type <= cMdfRecord_type_LIN_Frame;
}

void noMerge(cMdfMessageMerge*) {}

// The room of a first batch before it grows.
constexpr size_t kFirstRows = 4096;

}  // namespace

extern "C" {

int64_t cMdfBatch_absoluteNs(uint64_t startTimeNs, double seconds) {
  return velquin::table::absoluteNs(startTimeNs, seconds);
}

bool cMdfBatch_hasField(cMdfRecord_type kind, cMdfBatchField field) {
  static constexpr auto kindsOf = [] {
    std::array<uint8_t, cMdfBatchField_count> kinds{};
    for (int at = 0; at < cMdfBatchField_count; ++at) {
      kinds[at] = velquin::table::kindsFilling(static_cast<cMdfBatchField>(at));
    }
    return kinds;
  }();
  if (!isBatchKind(kind) || field < 0 || field >= cMdfBatchField_count) return false;
  return (kindsOf[field] >> (kind - cMdfRecord_type_CAN_DataFrame)) & 1u;
}

}  // extern "C"

void cMdfBatch::clear() {
  rows = 0;
  resizeRows(0);
  payload.clear();
}

void cMdfBatch::resizeRows(size_t count) {
  for (auto* column : {&kind, &busChannel, &ide, &dir, &edl, &esi, &brs, &remote, &errorType,
                       &receivedDataBytesCount, &dlc, &dataLength}) {
    velquin::table::resizeFaulted(*column, count);
  }
  velquin::table::resizeFaulted(timeNs, count);
  velquin::table::resizeFaulted(id, count);
  velquin::table::resizeFaulted(payloadOffsets, count + 1);
  payloadOffsets[0] = 0;
}

cMdfBatchView cMdfBatch::view() const {
  cMdfBatchView view;
  view.rows = rows;
  view.timeNs = timeNs.data();
  view.kind = kind.data();
  view.busChannel = busChannel.data();
  view.id = id.data();
  view.ide = ide.data();
  view.dir = dir.data();
  view.edl = edl.data();
  view.esi = esi.data();
  view.brs = brs.data();
  view.remote = remote.data();
  view.errorType = errorType.data();
  view.receivedDataBytesCount = receivedDataBytesCount.data();
  view.dlc = dlc.data();
  view.dataLength = dataLength.data();
  view.payloadOffsets = payloadOffsets.data();
  view.payload = payload.data();
  return view;
}

cMdfBatchProducer::cMdfBatchProducer(const cMdfSource& source, uint32_t kinds, size_t batchRows,
                                     const cMdfMessageFilter* filter)
    : cMdfBatchProducer(nullptr, source.startTimeNs(), kinds, batchRows) {
  if (!filter) m_straight = cMdfStraightFrames::open(source.file(), m_kinds, m_batchRows);
  if (m_straight) m_payloadPerRow = m_straight->payloadPerRow();
  if (!m_straight) {
    startMerge(source.merge(m_kinds, cMdfMessageMerge_sortOutOfOrder).release(), filter);
  }
}

cMdfBatchProducer::cMdfBatchProducer(cMdf* file, uint64_t startTimeNs, uint32_t kinds,
                                     size_t batchRows, const cMdfMessageFilter* filter)
    : m_merge(nullptr, noMerge),
      m_startTimeNs(startTimeNs),
      m_kinds(kinds & cMdfBatch_everyKind),
      m_batchRows(std::clamp<size_t>(batchRows, 1, cMdfBatch_maxRows)) {
  if (!file) return;
  if (!filter) m_straight = cMdfStraightFrames::open(file, m_kinds, m_batchRows);
  if (m_straight) m_payloadPerRow = m_straight->payloadPerRow();
  if (!m_straight) {
    startMerge(cMdfMessageMerge_ctor(file, m_kinds, cMdfMessageMerge_sortOutOfOrder), filter);
  }
}

cMdfBatchProducer::~cMdfBatchProducer() = default;

void cMdfBatchProducer::startMerge(cMdfMessageMerge* merge, const cMdfMessageFilter* filter) {
  m_merge = {merge, cMdfMessageMerge_dtor};
  if (!m_merge) {
    fail("could not create the message merge");
  } else if (filter && !cMdfMessageMerge_setFilter(m_merge.get(), filter)) {
    fail("could not set the message filter");
  }
}

void cMdfBatchProducer::fail(const char* text) {
  cReason_format(&m_failure, cReasonCode_memory, "%s", text);
  m_ended = true;
}

void cMdfBatchProducer::append(size_t row, const cBusMsg_s& message, cMdfRecord_type type) {
  cMdfBatch& batch = *m_batch;
  uint8_t busChannel = 0, ide = 0, dir = 0, edl = 0, esi = 0, brs = 0, remote = 0;
  uint8_t errorType = 0, received = 0, dlc = 0, dataLength = 0;
  uint32_t id = 0;
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
  switch (type) {
    case cMdfRecord_type_CAN_DataFrame:
    case cMdfRecord_type_CAN_RemoteFrame: {
      const cCanMsg& can = message.can;
      busChannel = can.busChannel;
      id = can.id;
      ide = can.ide;
      dir = can.dir;
      edl = can.edl;
      esi = can.esi;
      brs = can.brs;
      remote = can.remote;
      dlc = can.dlc;
      dataLength = static_cast<uint8_t>(std::min<uint64_t>(can.dataLength, 255));
      if (type == cMdfRecord_type_CAN_DataFrame && can.data) {
        payload = can.data;
        payloadLength = std::min<uint64_t>(can.dataLength, cCanMsg_maxDataLength);
      }
      break;
    }
    case cMdfRecord_type_CAN_ErrorFrame:
      busChannel = message.canError.busChannel;
      errorType = static_cast<uint8_t>(message.canError.errorType);
      break;
    default: {
      const cLinMsg& lin = message.lin;
      busChannel = lin.busChannel;
      id = lin.id;
      dir = lin.dir;
      received = lin.receivedDataByteCount;
      dataLength = static_cast<uint8_t>(std::min<uint64_t>(lin.dataLength, 255));
      if (lin.data) {
        payload = lin.data;
        payloadLength = std::min<uint64_t>(lin.dataLength, cLinMsg_maxDataLength);
      }
      break;
    }
  }
  // Every column's address first: a byte stored through one may alias the
  // vectors themselves, which would have each address loaded again.
  int64_t* const times = batch.timeNs.data();
  uint32_t* const ids = batch.id.data();
  uint8_t* const bytes[] = {batch.kind.data(),      batch.busChannel.data(),
                            batch.ide.data(),       batch.dir.data(),
                            batch.edl.data(),       batch.esi.data(),
                            batch.brs.data(),       batch.remote.data(),
                            batch.errorType.data(), batch.receivedDataBytesCount.data(),
                            batch.dlc.data(),       batch.dataLength.data()};
  const uint8_t values[] = {static_cast<uint8_t>(type),
                            busChannel,
                            ide,
                            dir,
                            edl,
                            esi,
                            brs,
                            remote,
                            errorType,
                            received,
                            dlc,
                            dataLength};
  times[row] = velquin::table::absoluteNs(m_startTimeNs, message.can.timestamp);
  ids[row] = id;
  for (size_t column = 0; column < sizeof values; ++column) bytes[column][row] = values[column];
  batch.payload.insert(batch.payload.end(), payload, payload + payloadLength);
  batch.payloadOffsets[row + 1] = static_cast<int32_t>(batch.payload.size());
}

// False when the batch stays empty: the end, or a failure.
bool cMdfBatchProducer::fill() {
  cMdfBatch& batch = *m_batch;
  // Room for the rows a straight group has left; else, until a batch has
  // come back full, room that grows with the rows: a small file does not pay
  // for the room of a large batch.
  if (m_straight) return fillStraight();
  const size_t room = m_sawFullBatch ? m_batchRows : std::min(m_batchRows, kFirstRows);
  batch.resizeRows(room);
  batch.payload.clear();
  // Room for as many payload bytes a row as the last batch took, so that
  // the payload is not copied as it grows.
  velquin::table::reserveFaulted(batch.payload, room * m_payloadPerRow);
  // In two halves: a walk still going at half a batch will likely want
  // another, which the preparer can then make ready in time.
  const size_t half = m_batchRows / 2;
  size_t rows = fillRows(0, half);
  if (rows == half && !m_ended) {
    if (rows > 0) m_payloadPerRow = (batch.payload.size() + rows - 1) / rows + 1;
    startPreparing();
    rows = fillRows(rows, m_batchRows);
  }
  batch.rows = rows;
  batch.resizeRows(rows);
  m_sawFullBatch |= rows == m_batchRows;
  if (rows > 0) m_payloadPerRow = std::max<size_t>(1, (batch.payload.size() + rows - 1) / rows);
  return rows > 0;
}

// A straight group's batch: room for the rows its records have left.
bool cMdfBatchProducer::fillStraight() {
  cMdfBatch& batch = *m_batch;
  const size_t room =
      static_cast<size_t>(std::clamp<uint64_t>(m_straight->rowsLeft(), 1, m_batchRows));
  // The next batch's memory is faulted in by idle workers meanwhile.
  if (m_takes && room == m_batchRows && m_straight->rowsLeft() > room) prepareStraight();
  bool failed = false;
  const size_t rows = m_straight->fill(batch, room, m_payloadPerRow, m_startTimeNs, &failed);
  if (failed) fail("could not read the records");
  if (rows < room) m_ended = true;
  batch.rows = rows;
  batch.resizeRows(rows);
  if (rows > 0) m_payloadPerRow = std::max<size_t>(1, (batch.payload.size() + rows - 1) / rows);
  return rows > 0;
}

// Rows from..to of the batch, or fewer at the end (m_ended then set); the
// batch grows as they come.
size_t cMdfBatchProducer::fillRows(size_t from, size_t to) {
  cMdfBatch& batch = *m_batch;
  size_t rows = from;
  while (rows < to && !m_ended) {
    if (rows == batch.timeNs.size()) {
      batch.resizeRows(std::min(to, 2 * rows + kFirstRows));
      if (rows > 0) {
        const size_t perRow = (batch.payload.size() + rows - 1) / rows;
        velquin::table::reserveFaulted(batch.payload, batch.timeNs.size() * perRow);
      }
    }
    const size_t until = std::min(to, batch.timeNs.size());
    cMdfRecord_type type = cMdfRecord_type_Invalid;
    while (rows < until) {
      const cBusMsg_s* message = cMdfMessageMerge_next(m_merge.get(), &type);
      if (!message) {
        m_ended = true;
        break;
      }
      if (isBatchKind(type) && ((m_kinds >> type) & 1u)) append(rows++, *message, type);
    }
  }
  return rows;
}

// Only for a caller that takes its batches: one that reads each in place
// fills the same batch again.
void cMdfBatchProducer::startPreparing() {
  if (m_preparer || !m_takes || !cMdfBatchPreparer::worthwhile(m_batchRows)) return;
  m_preparer = std::make_unique<cMdfBatchPreparer>(m_batchRows);
  m_preparer->start(m_payloadPerRow);
}

const cMdfBatch* cMdfBatchProducer::next() {
  if (m_ended || (!m_merge && !m_straight)) return nullptr;
  try {
    if (!m_batch) {
      m_batch = m_straight   ? m_straight->readyBatch()
                : m_preparer ? m_preparer->take(m_payloadPerRow)
                             : std::make_unique<cMdfBatch>();
    }
    return fill() ? m_batch.get() : nullptr;
  } catch (const std::bad_alloc&) {
    m_batch.reset();
    fail("could not allocate a batch of rows");
    return nullptr;
  }
}

// With a margin over the last batch's bytes a row.
void cMdfBatchProducer::prepareStraight() {
  m_straight->prepareNext(m_batchRows, m_payloadPerRow + m_payloadPerRow / 8 + 1);
}

std::unique_ptr<cMdfBatch> cMdfBatchProducer::take() {
  m_takes = true;
  // The next batch is made while the caller uses this one.
  if (m_straight && m_batch && !m_ended && m_straight->rowsLeft() > 0) {
    try {
      prepareStraight();
    } catch (const std::bad_alloc&) {
      // Made when it is asked for instead.
    }
  }
  return std::move(m_batch);
}

extern "C" {

cMdfBatchProducer_t* cMdfBatchProducer_ctor(cMdf* file, uint64_t startTimeNs, uint32_t kinds,
                                            size_t batchRows, const cMdfMessageFilter* filter) {
  if (!file) return nullptr;
  try {
    auto producer =
        std::make_unique<cMdfBatchProducer>(file, startTimeNs, kinds, batchRows, filter);
    return producer->failed() ? nullptr : producer.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void cMdfBatchProducer_dtor(cMdfBatchProducer_t* producer) { delete producer; }

bool cMdfBatchProducer_next(cMdfBatchProducer_t* producer, cMdfBatchView* view) {
  const cMdfBatch* batch = producer ? producer->next() : nullptr;
  if (!batch) return false;
  *view = batch->view();
  return true;
}

bool cMdfBatchProducer_failed(const cMdfBatchProducer_t* producer) {
  return !producer || producer->failed();
}

}  // extern "C"
