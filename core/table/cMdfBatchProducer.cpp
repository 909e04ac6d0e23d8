// The batch producer: the merge's messages, kept or dropped by the filter,
// appended row by row to columns of at most batchRows rows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "velquin/cMdfBatch.h"
#include "velquin/cMdfSource.h"

namespace {

// The offset rounds as the merge's filter rounds it, so that a row's time
// and the filter's bounds agree; start time and offset are each exact in
// nanoseconds and added as integers (a double of seconds since 1970 holds
// only a quarter of a microsecond at today's dates).
int64_t absoluteNs(uint64_t startNs, double seconds) {
  int64_t offsetNs;
  if (!cMdfMessageFilter_offsetNs(seconds, &offsetNs)) return cMdfBatch_noTime;
  const __int128 total = static_cast<__int128>(startNs) + offsetNs;
  if (total <= INT64_MIN || total > INT64_MAX) return cMdfBatch_noTime;
  return static_cast<int64_t>(total);
}

bool isBatchKind(cMdfRecord_type type) {
  return type >= cMdfRecord_type_CAN_DataFrame && type <= cMdfRecord_type_LIN_Frame;
}

void noMerge(cMdfMessageMerge*) {}

}  // namespace

extern "C" {

bool cMdfBatch_hasField(cMdfRecord_type kind, cMdfBatchField field) {
  static const uint8_t kData = 1u << 0, kRemote = 1u << 1, kError = 1u << 2, kLin = 1u << 3;
  static const uint8_t kindsOf[cMdfBatchField_count] = {
      /* busChannel */ kData | kRemote | kError | kLin,
      /* id */ kData | kRemote | kLin,
      /* ide */ kData | kRemote,
      /* dlc */ kData | kRemote,
      /* dataLength */ kData | kRemote | kLin,
      /* dir */ kData | kRemote | kLin,
      /* edl */ kData,
      /* esi */ kData,
      /* brs */ kData,
      /* errorType */ kError,
      /* receivedDataBytesCount */ kLin,
      /* dataBytes */ kData | kLin};
  if (!isBatchKind(kind) || field < 0 || field >= cMdfBatchField_count) return false;
  return (kindsOf[field] >> (kind - cMdfRecord_type_CAN_DataFrame)) & 1u;
}

}  // extern "C"

void cMdfBatch::clear() {
  rows = 0;
  for (auto* column : {&kind, &busChannel, &ide, &dir, &edl, &esi, &brs, &remote, &errorType,
                       &receivedDataBytesCount, &dlc, &dataLength, &payload}) {
    column->clear();
  }
  timeNs.clear();
  id.clear();
  payloadOffsets.assign(1, 0);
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
  startMerge(source.merge(m_kinds, cMdfMessageMerge_sortOutOfOrder).release(), filter);
}

cMdfBatchProducer::cMdfBatchProducer(cMdf* file, uint64_t startTimeNs, uint32_t kinds,
                                     size_t batchRows, const cMdfMessageFilter* filter)
    : m_merge(nullptr, noMerge),
      m_startTimeNs(startTimeNs),
      m_kinds(kinds & cMdfBatch_everyKind),
      m_batchRows(std::clamp<size_t>(batchRows, 1, cMdfBatch_maxRows)) {
  if (file)
    startMerge(cMdfMessageMerge_ctor(file, m_kinds, cMdfMessageMerge_sortOutOfOrder), filter);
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

void cMdfBatchProducer::append(const cBusMsg_s& message, cMdfRecord_type type, int64_t timeNs) {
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
  batch.timeNs.push_back(timeNs);
  batch.kind.push_back(static_cast<uint8_t>(type));
  batch.busChannel.push_back(busChannel);
  batch.id.push_back(id);
  batch.ide.push_back(ide);
  batch.dir.push_back(dir);
  batch.edl.push_back(edl);
  batch.esi.push_back(esi);
  batch.brs.push_back(brs);
  batch.remote.push_back(remote);
  batch.errorType.push_back(errorType);
  batch.receivedDataBytesCount.push_back(received);
  batch.dlc.push_back(dlc);
  batch.dataLength.push_back(dataLength);
  batch.payload.insert(batch.payload.end(), payload, payload + payloadLength);
  batch.payloadOffsets.push_back(static_cast<int32_t>(batch.payload.size()));
  ++batch.rows;
}

// False when the batch stays empty: the end, or a failure.
bool cMdfBatchProducer::fill() {
  cMdfBatch& batch = *m_batch;
  batch.clear();
  for (auto* column : {&batch.kind, &batch.busChannel, &batch.ide, &batch.dir, &batch.edl,
                       &batch.esi, &batch.brs, &batch.remote, &batch.errorType,
                       &batch.receivedDataBytesCount, &batch.dlc, &batch.dataLength}) {
    column->reserve(m_batchRows);
  }
  batch.timeNs.reserve(m_batchRows);
  batch.id.reserve(m_batchRows);
  batch.payloadOffsets.reserve(m_batchRows + 1);
  cMdfRecord_type type = cMdfRecord_type_Invalid;
  while (batch.rows < m_batchRows) {
    const cBusMsg_s* message = cMdfMessageMerge_next(m_merge.get(), &type);
    if (!message) {
      m_ended = true;
      break;
    }
    if (!isBatchKind(type) || !((m_kinds >> type) & 1u)) continue;
    append(*message, type, absoluteNs(m_startTimeNs, message->can.timestamp));
  }
  return batch.rows > 0;
}

const cMdfBatch* cMdfBatchProducer::next() {
  if (m_ended || !m_merge) return nullptr;
  try {
    if (!m_batch) m_batch = std::make_unique<cMdfBatch>();
    return fill() ? m_batch.get() : nullptr;
  } catch (const std::bad_alloc&) {
    m_batch.reset();
    fail("could not allocate a batch of rows");
    return nullptr;
  }
}

std::unique_ptr<cMdfBatch> cMdfBatchProducer::take() { return std::move(m_batch); }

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
