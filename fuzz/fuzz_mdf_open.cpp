// Opening a source as the binding does (cMdfSource: containers, then the MDF
// file through the read-ahead buffer, of varying size) and reading everything
// it offers: every message of every data group through its walker, the
// time-ordered merge of them, the column batches of that merge (also as
// Arrow arrays, and their CSV text), the DataFrame tables, the start time,
// the header-comment metadata and the embedded attachments, inflated. Input: the file; inputs of
// even size come from a source that returns short counts.
//
// Invariants: every walk ends within as many steps as the file has bytes;
// walking a group twice gives the same messages; payloads stay inside their
// message records; the merge yields exactly the groups' bus messages, in
// time order; the batches hold the merge's messages row for row, none
// larger than asked for, and their CSV text has a line per row (ASan
// checks that it stays within its bound); the input merged with itself as
// two sources gives every row twice, in time order, the first source's
// first where times tie; each DataFrame table holds the merge's messages of
// its kind row for row, whatever memory its columns were lent; the bus
// statistics count each message once, as a frame or as one without a time;
// an attachment inflates to exactly the size it states or says why not.

#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <vector>

#include "fuzz_support.h"
#include "message_walk.h"
#include "velquin/cArrowCsv.h"
#include "velquin/cBusStatistics.h"
#include "velquin/cMdfArrow.h"
#include "velquin/cMdfBatch.h"
#include "velquin/cMdfBatchMerge.h"
#include "velquin/cMdfDataFrameTables.h"
#include "velquin/cMdfFileState.h"
#include "velquin/cMdfMetaData.h"
#include "velquin/cMdfSource.h"
#include "velquin/cMdfSourceAttachments.h"

namespace {

// A row's kind, identifier and payload; the same for a message.
uint64_t rowDigest(int kind, uint32_t id, const uint8_t* bytes, size_t length) {
  uint64_t digest = 1469598103934665603ull ^ static_cast<uint64_t>(kind);
  const auto mix = [&](uint64_t value) { digest = (digest ^ value) * 1099511628211ull; };
  mix(id);
  mix(length);
  for (size_t i = 0; i < length; ++i) mix(bytes[i]);
  return digest;
}

uint64_t messageRowDigest(cMdfRecord_type type, const cBusMsg_s& message) {
  switch (type) {
    case cMdfRecord_type_CAN_ErrorFrame:
      return rowDigest(type, 0, nullptr, 0);
    case cMdfRecord_type_CAN_RemoteFrame:
      return rowDigest(type, message.can.id, nullptr, 0);
    default:
      return rowDigest(type, message.can.id, message.can.data,
                       message.can.data ? static_cast<size_t>(message.can.dataLength) : 0);
  }
}

// The CSV text of a batch: within its bound, a line per row behind the header
// (the batches hold no text that could break a line).
void checkCsvText(const ArrowArray& array, size_t rows) {
  ArrowSchema schema;
  if (!cMdfArrow_exportSchema(cMdfBatch_everyKind, &schema)) return;
  size_t bound = 0;
  if (!cArrowCsv_bound(&schema, &array, true, &bound)) fuzz::fail("a batch has no CSV text");
  std::vector<char> text(bound);
  const size_t written = cArrowCsv_write(&schema, &array, true, text.data());
  schema.release(&schema);
  if (written > bound) fuzz::fail("the CSV text is longer than its bound");
  if (static_cast<size_t>(std::count(text.begin(), text.begin() + written, '\n')) != rows + 1) {
    fuzz::fail("the CSV text has another number of lines than the batch has rows");
  }
}

// The batches' row digests (empty when the walk failed).
std::vector<uint64_t> checkBatches(const cMdfSource& source, size_t batchRows) {
  std::vector<uint64_t> expected;
  {
    const cMdfSource::Merge merge =
        source.merge(cMdfBatch_everyKind, cMdfMessageMerge_sortOutOfOrder);
    if (!merge) return {};
    cMdfRecord_type type;
    for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge.get(), &type));) {
      expected.push_back(messageRowDigest(type, *message));
    }
  }
  cMdfBatchProducer producer(source, cMdfBatch_everyKind, batchRows);
  std::vector<uint64_t> rows;
  int64_t last = INT64_MIN;
  while (producer.next()) {
    std::unique_ptr<cMdfBatch> batch = producer.take();
    if (batch->rows == 0 || batch->rows > batchRows) fuzz::fail("a batch is empty or too large");
    for (size_t i = 0; i < batch->rows; ++i) {
      const int32_t from = batch->payloadOffsets[i], to = batch->payloadOffsets[i + 1];
      if (from > to || static_cast<size_t>(to) > batch->payload.size()) {
        fuzz::fail("a batch's payload offsets leave its payload");
      }
      rows.push_back(rowDigest(batch->kind[i], batch->id[i], batch->payload.data() + from,
                               static_cast<size_t>(to - from)));
      if (batch->timeNs[i] != cMdfBatch_noTime) {
        if (batch->timeNs[i] < last) fuzz::fail("the batches are out of order");
        last = batch->timeNs[i];
      }
    }
    const size_t rowsHeld = batch->rows;
    ArrowArray array;
    if (cMdfArrow_exportBatch(std::move(batch), cMdfBatch_everyKind, &array)) {
      checkCsvText(array, rowsHeld);
      array.release(&array);
    }
  }
  if (producer.failed()) return {};
  if (rows != expected) fuzz::fail("the batches differ from the merge");
  return rows;
}

void checkMergeWithItself(const cMdfSource& first, const uint8_t* data, size_t size,
                          const std::vector<uint64_t>& single, size_t batchRows) {
  fuzz::InputSource input(data, size);
  if (!input.stream()) return;
  cMdfSource second(fuzz::sourceLimitsFor(size));
  if (!second.open(input.stream(), false)) return;
  std::vector<std::unique_ptr<cMdfBatchFeed>> feeds;
  // Batches of other sizes in and out: runs cross the batches of both sources.
  feeds.push_back(
      cMdfBatchFeed_of(std::make_unique<cMdfBatchProducer>(first, cMdfBatch_everyKind, batchRows)));
  feeds.push_back(cMdfBatchFeed_of(
      std::make_unique<cMdfBatchProducer>(second, cMdfBatch_everyKind, 2 * batchRows + 1)));
  cMdfBatchMerge merge(std::move(feeds), batchRows + 1);
  std::vector<uint64_t> rowsOf[2];
  // Ordered by each source's running key, then by source.
  int64_t latest[2] = {INT64_MIN, INT64_MIN}, lastKey = INT64_MIN;
  int32_t lastSource = 0;
  std::string error;
  while (std::unique_ptr<cMdfBatch> batch = merge.next(&error)) {
    if (batch->rows == 0 || batch->rows > batchRows + 1 || batch->source.size() != batch->rows) {
      fuzz::fail("a merged batch is empty, too large or without its sources");
    }
    for (size_t i = 0; i < batch->rows; ++i) {
      const int32_t from = batch->payloadOffsets[i], to = batch->payloadOffsets[i + 1];
      const int32_t source = batch->source[i];
      if (source != 0 && source != 1) fuzz::fail("a merged row names no source");
      rowsOf[source].push_back(rowDigest(batch->kind[i], batch->id[i], batch->payload.data() + from,
                                         static_cast<size_t>(to - from)));
      const int64_t key = latest[source] = cMdfBatchMerge_key(latest[source], batch->timeNs[i]);
      if (key < lastKey || (key == lastKey && source < lastSource)) {
        fuzz::fail("the merged batches are out of order");
      }
      lastKey = key;
      lastSource = source;
    }
  }
  if (!error.empty()) return;
  if (rowsOf[0] != single || rowsOf[1] != single) {
    fuzz::fail("the merge of the input with itself differs from its batches");
  }
}

// A table row, or a message as one: the time stamp's bits, the columns'
// values and the payload bytes, in column order.
class TableRowDigest {
 public:
  void add(uint64_t value) { m_value = (m_value ^ value) * 1099511628211ull; }
  void addTime(double time) {
    uint64_t bits;
    std::memcpy(&bits, &time, sizeof bits);
    add(bits);
  }
  uint64_t value() const { return m_value; }

 private:
  uint64_t m_value = 1469598103934665603ull;
};

template <class Record, class T, auto field>
void addValues(TableRowDigest& digest, const Record& record,
               const velquin::table::FieldColumn<T, field>&) {
  digest.add(static_cast<typename velquin::table::FieldColumn<T, field>::Stored>(record.*field));
}

template <class Record>
void addValues(TableRowDigest& digest, const Record& record, const velquin::table::PayloadColumn&) {
  const size_t length = std::min<size_t>(record.dataLength, sizeof record.dataBytes);
  for (size_t i = 0; i < length; ++i) digest.add(record.dataBytes[i]);
}

template <class Table>
uint64_t tableDigestOf(const typename Table::Record& record) {
  TableRowDigest digest;
  digest.addTime(record.timestamp);
  const auto columns = Table::columns();
  std::apply([&](const auto&... column) { (addValues(digest, record, column), ...); }, columns);
  return digest.value();
}

template <class Table>
std::vector<uint64_t> tableDigestsOf(velquin::table::DataFrameRows<Table>& rows) {
  std::vector<uint64_t> digests;
  for (size_t row = 0; row < rows.size(); ++row) {
    TableRowDigest digest;
    digest.addTime(rows.times.data()[row]);
    const auto add = [&](auto& column) {
      using Column = std::decay_t<decltype(column)>;
      if constexpr (Column::kPayload) {
        const uint64_t* ends = column.ends().data();
        const uint64_t begin = row == 0 ? 0 : ends[row - 1];
        if (begin > ends[row] || ends[row] > column.bytes().size()) {
          fuzz::fail("a table's payload ends leave its bytes");
        }
        for (uint64_t at = begin; at < ends[row]; ++at) digest.add(column.bytes().data()[at]);
      } else {
        digest.add(column.values().data()[row]);
      }
    };
    std::apply([&](auto&... column) { (add(column), ...); }, rows.columns);
    digests.push_back(digest.value());
  }
  return digests;
}

// lent: the most elements of room lent to each array (0: none).
template <class Table>
void checkTable(const cMdfSource& source, size_t lent) {
  std::vector<uint64_t> expected;
  {
    const cMdfSource::Merge merge =
        source.merge(1u << Table::kind, cMdfMessageMerge_sortOutOfOrder);
    if (!merge) return;
    cMdfRecord_type type;
    for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge.get(), &type));) {
      if (type == Table::kind && Table::keeps(*message)) {
        expected.push_back(tableDigestOf<Table>(Table::recordOf(*message)));
      }
    }
  }
  velquin::table::DataFrameRows<Table> rows;
  std::vector<std::vector<uint64_t>> memory;
  const velquin::table::Stated stated = velquin::table::statedRows(source, Table::kind, nullptr);
  rows.lend(stated, [&](auto& array, size_t count, velquin::table::TableArrayRole) {
    using Element = typename std::decay_t<decltype(array)>::Element;
    count = std::min(count, lent);
    memory.emplace_back((count * sizeof(Element) + 7) / 8);
    array.lend(reinterpret_cast<Element*>(memory.back().data()), count);
  });
  if (!velquin::table::fillInTimeOrder(source, nullptr, rows)) return;
  if (tableDigestsOf(rows) != expected) fuzz::fail("a DataFrame table differs from the merge");
}

void checkTables(const cMdfSource& source, size_t lent) {
  checkTable<velquin::table::CanDataFrameTable>(source, lent);
  checkTable<velquin::table::CanRemoteFrameTable>(source, lent);
  checkTable<velquin::table::CanErrorFrameTable>(source, lent);
  checkTable<velquin::table::LinFrameTable>(source, lent);
}

// Those within the target's inflate limit: the binding sums them against the
// source's unpacked size limit before it inflates any.
void checkAttachments(const cMdfSource& source) {
  constexpr uint16_t kEmbeddedCompressed = 0x0003;
  for (const cMdfSourceAttachment& attachment : cMdfSource_attachments(source)) {
    if ((attachment.flags & kEmbeddedCompressed) != kEmbeddedCompressed || !attachment.embedded ||
        attachment.originalSize > fuzz::kInflateBytes) {
      continue;
    }
    std::string out = "old", reason;
    const cMdfSourceInflation outcome =
        cMdfSource_inflateAttachment(*attachment.embedded, attachment.originalSize, &out, &reason);
    if (outcome == cMdfSourceInflation::inflated ? out.size() != attachment.originalSize
                                                 : !out.empty() || reason.empty()) {
      fuzz::fail("an attachment inflates to other than it states, or fails without a reason");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSource input(data, size);
  if (!input.stream()) return 0;
  cMdfSource source(fuzz::sourceLimitsFor(size));
  if (!source.open(input.stream(), false)) {
    if (source.failure().step == cMdfSourceStep::none) fuzz::fail("refused without a step");
    return 0;
  }
  const auto groups = fuzz::walkFile(source.file(), size + 1);
  const std::vector<uint64_t> messages = fuzz::messagesOf(groups);
  fuzz::checkMerge(source, messages);
  const size_t batchRows = 1 + size % 5;
  const std::vector<uint64_t> rows = checkBatches(source, batchRows);
  if (!rows.empty()) checkMergeWithItself(source, data, size, rows, batchRows);
  // Room for what the file states, none, or one element: the columns grow
  // into memory of their own.
  checkTables(source, size % 3 == 0 ? SIZE_MAX : size % 3 - 1);
  cBusStatistics statistics;
  if (cBusStatistics_addFile(&statistics, source.file(), source.startTimeNs(), cMdfBatch_everyKind,
                             nullptr)) {
    const cBusStatisticsResult result = statistics.finish();
    uint64_t counted = result.framesWithoutTime;
    for (const cBusChannelStatistics& channel : result.channels) counted += channel.frames;
    if (counted != messages.size()) fuzz::fail("the statistics count other frames than the merge");
  }
  cMdfFileState state;
  cMdfFileState_of(source.file(), &state);
  source.startTimeNs();
  cMdf_getStartTime(source.file(), false);
  cMdfMetaDataMap metadata;
  cMdf_getMetaData(&metadata, source.file());
  checkAttachments(source);
  return 0;
}
