// The batch producer: the merge's messages, row for row, in batches of the
// size asked for, over files in order, out of order and unsorted; and the
// same batches through the Arrow C data interface.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixture_expectations.h"
#include "velquin/cIO_memoryAlloc.h"
#include "velquin/cMdfArrow.h"
#include "velquin/cMdfBatch.h"
#include "velquin/cMdfFrameWriter.h"
#include "velquin/cMdfSource.h"

namespace {

// Each mask sets the one bit whose position is the record type's own value, so masks join with |
// and a type is looked up with (kinds >> type) & 1, as statedMessages does.
constexpr uint32_t kData = 1u << cMdfRecord_type_CAN_DataFrame;
constexpr uint32_t kRemote = 1u << cMdfRecord_type_CAN_RemoteFrame;
constexpr uint32_t kError = 1u << cMdfRecord_type_CAN_ErrorFrame;
constexpr uint32_t kLin = 1u << cMdfRecord_type_LIN_Frame;
constexpr uint32_t kEvery = kData | kRemote | kError | kLin;

// A row as the merge gives it, with its time worked out separately.
struct Row {
  // Absolute nanoseconds, or cMdfBatch_noTime when the message's time stamp is not finite. Two
  // such rows compare equal on time, which comparing NaN with NaN would not give.
  int64_t timeNs;
  int kind;
  uint32_t channel, id, ide, dir, edl, esi, brs, errorType, received, dlc, dataLength;
  std::vector<uint8_t> payload;
  // The tests compare whole vectors of rows through this, so a field added to Row but left out
  // here would differ without a test noticing.
  bool operator==(const Row& other) const {
    return timeNs == other.timeNs && kind == other.kind && channel == other.channel &&
           id == other.id && ide == other.ide && dir == other.dir && edl == other.edl &&
           esi == other.esi && brs == other.brs && errorType == other.errorType &&
           received == other.received && dlc == other.dlc && dataLength == other.dataLength &&
           payload == other.payload;
  }
};

// gtest prints rows with this when a comparison fails. It shows four values, so two rows that
// differ in, say, dlc or channel print alike although operator== tells them apart.
std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << "{t=" << row.timeNs << " kind=" << row.kind << " id=" << row.id
             << " bytes=" << row.payload.size() << "}";
}

// Works the time out by a path of its own instead of calling cMdfBatch_absoluteNs, so the expected
// rows do not depend on the conversion under test. The offset in nanoseconds has to fit 64 bits,
// since neither the rounding nor the sum is range checked.
int64_t expectedNs(uint64_t startNs, double seconds) {
  if (!std::isfinite(seconds)) return cMdfBatch_noTime;
  return static_cast<int64_t>(startNs) + std::llround(seconds * 1e9);
}

Row rowOfMessage(const cBusMsg_s& message, cMdfRecord_type type, uint64_t startNs) {
  // The initialiser is positional: time, kind, then zeros for channel through dataLength and an
  // empty payload. The branches below overwrite what the kind has; the zeros that remain are what
  // a batch must hold for fields the kind lacks. The time stamp is read through message.can for
  // each kind, so it must lie in the same place in each message type.
  Row row{expectedNs(startNs, message.can.timestamp), type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}};
  if (type == cMdfRecord_type_CAN_ErrorFrame) {
    row.channel = message.canError.busChannel;
    row.errorType = message.canError.errorType;
  } else if (type == cMdfRecord_type_LIN_Frame) {
    const cLinMsg& lin = message.lin;
    row.channel = lin.busChannel;
    row.id = lin.id;
    row.dir = lin.dir;
    row.received = lin.receivedDataByteCount;
    row.dataLength = static_cast<uint32_t>(lin.dataLength);
    // The payload's length is dataLength, not the received byte count, which is kept as a field of
    // its own.
    row.payload.assign(lin.dataBytes, lin.dataBytes + lin.dataLength);
  } else {
    const cCanMsg& can = message.can;
    row.channel = can.busChannel;
    row.id = can.id;
    row.ide = can.ide;
    row.dir = can.dir;
    row.edl = can.edl;
    row.esi = can.esi;
    row.brs = can.brs;
    row.dlc = can.dlc;
    row.dataLength = static_cast<uint32_t>(can.dataLength);
    // A remote frame keeps its dataLength but gets no payload, so a row may state a length of 8
    // and still hold no bytes.
    if (type == cMdfRecord_type_CAN_DataFrame) {
      row.payload.assign(can.dataBytes, can.dataBytes + can.dataLength);
    }
  }
  return row;
}

// Runs the merge by itself, without the producer, to get the rows that the batches are held
// against. It sorts rows that are out of order, so the result is in time order for unsorted files
// too.
std::vector<Row> mergedRows(cMdf* file, uint64_t startNs, uint32_t kinds) {
  std::vector<Row> rows;
  cMdfMessageMerge* merge = cMdfMessageMerge_ctor(file, kinds, cMdfMessageMerge_sortOutOfOrder);
  cMdfRecord_type type;
  // A null message ends the loop, and type is written together with each message. rowOfMessage
  // copies the payload bytes, so the rows stay valid after the next call and after the merge is
  // destroyed.
  for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge, &type));) {
    rows.push_back(rowOfMessage(*message, type, startNs));
  }
  cMdfMessageMerge_dtor(merge);
  return rows;
}

// Turns row i of the columns back into a Row. The payload runs from offset i up to offset i + 1:
// with offsets 0, 3, 3, 8, row 1 is empty and row 2 holds bytes 3 to 7. The values below must
// follow Row's declaration order, as the initialiser is positional.
Row rowOfBatch(const cMdfBatch& batch, size_t i) {
  const auto from = batch.payload.begin() + batch.payloadOffsets[i];
  const auto to = batch.payload.begin() + batch.payloadOffsets[i + 1];
  return Row{batch.timeNs[i],
             batch.kind[i],
             batch.busChannel[i],
             batch.id[i],
             batch.ide[i],
             batch.dir[i],
             batch.edl[i],
             batch.esi[i],
             batch.brs[i],
             batch.errorType[i],
             batch.receivedDataBytesCount[i],
             batch.dlc[i],
             batch.dataLength[i],
             std::vector<uint8_t>(from, to)};
}

// Every batch's rows, and the size of each batch.
struct Produced {
  std::vector<Row> rows;
  std::vector<size_t> sizes;
};

// Drains the producer, copying each row out before next() is called again, so nothing here needs a
// batch to outlive that call. The producer is at its end afterwards; a test that wants the rows
// again makes a new one.
Produced produce(cMdfBatchProducer& producer) {
  Produced produced;
  while (const cMdfBatch* batch = producer.next()) {
    // There is one offset more than there are rows, the last one closing the last payload.
    // Together with the next check this shows that no payload bytes lie beyond the last row.
    EXPECT_EQ(batch->payloadOffsets.size(), batch->rows + 1);
    EXPECT_EQ(static_cast<size_t>(batch->payloadOffsets.back()), batch->payload.size());
    produced.sizes.push_back(batch->rows);
    for (size_t i = 0; i < batch->rows; ++i) produced.rows.push_back(rowOfBatch(*batch, i));
  }
  EXPECT_EQ(producer.next(), nullptr);  // the end stays the end
  // A null batch by itself does not tell the end of the file from a failure, so failed() is asked
  // as well.
  EXPECT_FALSE(producer.failed());
  return produced;
}

// A fixture opened through the source, as every caller opens files.
struct OpenSource {
  cMdfSource source;
  velquin_test::Expectation expectation;
  // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
  // failed open is recorded and construction goes on. A test that must stop then checks
  // source.file() itself.
  explicit OpenSource(const std::string& name) : expectation(velquin_test::loadExpectation(name)) {
    EXPECT_TRUE(source.open(velquin_test::fixtureStream(name), true)) << name;
  }
  // Messages of the kinds the fixture's truth lists, every group together.
  size_t statedMessages(uint32_t kinds) const {
    size_t count = 0;
    for (const auto& steps : expectation.groups) {
      // The test for type 1 or more comes first, so that a step of a lower type is never used as a
      // shift count. The condition adds 0 or 1 to the count.
      for (const auto& step : steps) count += step.type() >= 1 && ((kinds >> step.type()) & 1u);
    }
    return count;
  }
};

struct FileCase {
  const char* name;
  uint32_t kinds;
};

class BatchesOfFile : public testing::TestWithParam<FileCase> {};

// Takes the merge's rows once and then has a new producer cut them up for each batch size. Rows
// must match in value and order, and the batch sizes must show no short batch before the last: ten
// rows at size 3 have to come as 3, 3, 3, 1.
TEST_P(BatchesOfFile, HoldTheMergedRowsInBatchesOfTheSizeAskedFor) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  const FileCase c = GetParam();
  OpenSource open(std::string(c.name) + ".mf4");
  ASSERT_NE(open.source.file(), nullptr);
  const std::vector<Row> expected =
      mergedRows(open.source.file(), open.source.startTimeNs(), c.kinds);
  // Ties the merge to the fixture's own list of messages. Without this, a merge that lost messages
  // would agree with a producer losing the same ones.
  EXPECT_EQ(expected.size(), open.statedMessages(c.kinds));

  // Size 1 puts each row into its own batch, and the total itself must not be followed by an empty
  // batch. For a fixture without matching messages the total is 0, so a batch size of 0 is asked
  // for too and must give no batches at all.
  for (size_t batchRows : {size_t{1}, size_t{3}, expected.size(), size_t{65536}}) {
    SCOPED_TRACE("batch rows " + std::to_string(batchRows));
    cMdfBatchProducer producer(open.source, c.kinds, batchRows);
    const Produced produced = produce(producer);
    EXPECT_EQ(produced.rows, expected);
    const size_t limit = std::max<size_t>(batchRows, 1);
    for (size_t i = 0; i < produced.sizes.size(); ++i) {
      // Every batch is full but the last, which is not empty.
      if (i + 1 < produced.sizes.size()) {
        EXPECT_EQ(produced.sizes[i], limit);
      }
      EXPECT_GE(produced.sizes[i], 1u);
      EXPECT_LE(produced.sizes[i], limit);
    }
  }
}

// Uses the parameter's name but not its kinds: every case is read with kEvery, in batches of 7, so
// that rows of several kinds can share a batch.
TEST_P(BatchesOfFile, AreInTimeOrderWithFieldsOnlyWhereTheKindHasThem) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  OpenSource open(std::string(GetParam().name) + ".mf4");
  cMdfBatchProducer producer(open.source, kEvery, 7);
  // Kept outside the batch loop, so the order is checked across the seam between two batches too.
  // Starting at the least value lets the first row pass.
  int64_t last = INT64_MIN;
  while (const cMdfBatch* batch = producer.next()) {
    for (size_t i = 0; i < batch->rows; ++i) {
      // A row without a time has no place in the order. It is neither compared nor remembered, so
      // the row after it is measured against the last row that had a time.
      if (batch->timeNs[i] != cMdfBatch_noTime) {
        EXPECT_GE(batch->timeNs[i], last);
        last = batch->timeNs[i];
      }
      const auto kind = static_cast<cMdfRecord_type>(batch->kind[i]);
      // A column has an entry for each row whatever its kind, so a field the kind lacks must read
      // as zero, not as a value left from another row. For the payload this means two equal
      // offsets.
      if (!cMdfBatch_hasField(kind, cMdfBatchField_id)) {
        EXPECT_EQ(batch->id[i], 0u);
      }
      if (!cMdfBatch_hasField(kind, cMdfBatchField_dataBytes)) {
        EXPECT_EQ(batch->payloadOffsets[i], batch->payloadOffsets[i + 1]);
      }
      if (!cMdfBatch_hasField(kind, cMdfBatchField_errorType)) {
        EXPECT_EQ(batch->errorType[i], 0);
      }
    }
  }
}

// The mask is part of the test's name because gtest wants names to be unique, and sorted_can_multi
// is listed twice with different kinds.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, BatchesOfFile,
    testing::Values(FileCase{"sorted_can", kData}, FileCase{"sorted_can_fd", kData},
                    FileCase{"sorted_can_multi", kEvery}, FileCase{"sorted_can_multi", kRemote},
                    FileCase{"lin", kLin}, FileCase{"out_of_order_groups", kData},
                    FileCase{"unsorted_can", kEvery}, FileCase{"unsorted_can_fd_vlsd", kData},
                    FileCase{"unsorted_rid2", kData | kLin},
                    FileCase{"unfinished_two_groups", kEvery},
                    FileCase{"layouts_extra_components", kEvery},
                    FileCase{"layouts_no_source", kError | kLin}, FileCase{"empty", kEvery}),
    [](const testing::TestParamInfo<FileCase>& info) {
      return std::string(info.param.name) + "_" + std::to_string(info.param.kinds);
    });

// One group of CAN data frames large enough that its rows are shared out
// among threads, as written by the frame writer: classic frames of 0 to 8
// bytes, or CAN FD frames of 12 to 64 (which get a group of their own).
std::vector<uint8_t> oneGroupImage(size_t frames, bool fd) {
  std::vector<int64_t> times(frames);
  std::vector<uint32_t> ids(frames);
  std::vector<uint8_t> lengths(frames), flags(frames), channels(frames, 1);
  std::vector<int32_t> offsets{0};
  std::vector<uint8_t> payload;
  static const uint8_t kFdLengths[] = {12, 16, 20, 24, 32, 48, 64};
  for (size_t i = 0; i < frames; ++i) {
    // Frames lie 100001 ns apart, so each has a time of its own, which setTimeStamp relies on to
    // find a record by its time.
    times[i] = 1700000000000000000 + static_cast<int64_t>(i) * 100001;
    ids[i] = static_cast<uint32_t>(i % 0x7ff);
    lengths[i] = fd ? kFdLengths[i % 7] : static_cast<uint8_t>(i % 9);
    // For FD frames the flags column also serves as edl, so it has to be 1 in each row for them
    // all to be CAN FD. Classic frames pass no edl column, and there the flag set in every third
    // row varies dir and brs.
    flags[i] = fd ? 1 : static_cast<uint8_t>(i % 3 == 0);
    // The bytes depend on row and position, modulo 256, so a payload joined from the wrong row
    // shows up: row 20 starts with 260 - 256 = 4, row 21 with 17.
    for (size_t k = 0; k < lengths[i]; ++k) payload.push_back(static_cast<uint8_t>(i * 13 + k));
    offsets.push_back(static_cast<int32_t>(payload.size()));
  }
  // Starts with every column null and sets those the frames have. The kind is given once for the
  // whole view through singleKind instead of as a column.
  cMdfWriterFrames view{};
  view.rows = frames;
  view.timestampNs = times.data();
  view.singleKind = cMdfRecord_type_CAN_DataFrame;
  view.busChannel = channels.data();
  view.id = ids.data();
  view.dataLength = lengths.data();
  view.dir = flags.data();
  view.edl = fd ? flags.data() : nullptr;
  view.brs = flags.data();
  view.payloadOffsets = offsets.data();
  view.payload = payload.data();
  // Through a file, as the writer writes.
  // One file a process: the suite's tests run side by side.
  const std::string path =
      testing::TempDir() + "velquin_batches_one_group_" + std::to_string(getpid()) + ".mf4";
  cIO_s* stream = cIO_file_open(path.c_str(), cIO_file_modeWrite);
  cMdfWriterOptions options{};
  options.startTimeNs = times[0];
  cMdfFrameWriter* writer = cMdfFrameWriter_open(stream, &options);
  // The steps are chained so that a failed open or write skips the rest. Finish comes before
  // close, and the stream is closed before the file is read back, so that what was written has
  // reached the file.
  EXPECT_TRUE(writer && cMdfFrameWriter_write(writer, &view) && cMdfFrameWriter_finish(writer));
  cMdfFrameWriter_close(writer);
  cIO_close(stream);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses round the first iterator keep the line from being parsed as the
  // declaration of a function.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return bytes;
}

struct OpenImage {
  cMdfSource source;
  explicit OpenImage(const std::vector<uint8_t>& bytes) {
    cIO_s* stream = cIO_memoryAlloc_ctor();
    cIO_write(stream, bytes.data(), bytes.size());
    // Writing leaves the position behind the last byte; the source has to read from the start.
    cIO_seek(stream, 0, cIO_seekDirection_start);
    EXPECT_TRUE(source.open(stream, true));
  }
};

// Sets the time stamp of the record whose time stamp is `was` (it must be
// the only record with it) to `now`.
void setTimeStamp(std::vector<uint8_t>& bytes, double was, double now) {
  uint8_t pattern[sizeof was];
  std::memcpy(pattern, &was, sizeof was);
  auto at = std::search(bytes.begin(), bytes.end(), pattern, pattern + sizeof pattern);
  ASSERT_NE(at, bytes.end()) << was;
  ASSERT_EQ(std::search(at + 1, bytes.end(), pattern, pattern + sizeof pattern), bytes.end());
  std::memcpy(&*at, &now, sizeof now);
}

struct SharedRowsCase {
  const char* label;
  bool fd;
  // Records whose time stamp becomes NaN, and one whose time stamp becomes
  // that of the record three before it (-1: none).
  std::vector<size_t> notANumber;
  // Must be at least 3 when it is not -1, because the record's new time is taken from index
  // decreaseAt - 3.
  long decreaseAt;
};

class SharedRows : public testing::TestWithParam<SharedRowsCase> {};

// Shares of rows decoded on several threads, joined: the rows of the merge,
// whether the group is in order (NaN at and around the seams of the shares
// passed over) or a time stamp decreases at a seam or at the very end.
TEST_P(SharedRows, AreTheMergedRows) {
  const SharedRowsCase& c = GetParam();
  constexpr size_t kFrames = 40000;
  std::vector<uint8_t> bytes = oneGroupImage(kFrames, c.fd);
  {
    // The unpatched image is opened first to learn each record's time as the exact double the
    // reader gives. A value worked out from the nanoseconds could differ in its last bits and not
    // be found in the bytes.
    OpenImage plain(bytes);
    std::vector<double> seconds;
    cMdfMessageMerge* merge =
        cMdfMessageMerge_ctor(plain.source.file(), kData, cMdfMessageMerge_sortInterleaved);
    cMdfRecord_type type;
    while (const cBusMsg_s* message = cMdfMessageMerge_next(merge, &type)) {
      seconds.push_back(message->can.timestamp);
    }
    cMdfMessageMerge_dtor(merge);
    ASSERT_EQ(seconds.size(), kFrames);
    // The decrease is made after the NaNs because it leaves two records with the same time. In the
    // case at 8192, record 8191 is NaN, so the decrease shows only when 8192, now carrying the
    // time of 8189, is compared with 8190 across the NaN.
    for (size_t at : c.notANumber) setTimeStamp(bytes, seconds[at], NAN);
    if (c.decreaseAt >= 0) {
      setTimeStamp(bytes, seconds[c.decreaseAt], seconds[c.decreaseAt - 3]);
    }
  }
  OpenImage open(bytes);
  const std::vector<Row> expected =
      mergedRows(open.source.file(), open.source.startTimeNs(), kData);
  ASSERT_EQ(expected.size(), kFrames);
  // 40000 rows come as one batch at 65536, as two full ones at 20000, and as 16385, 16385 and 7230
  // at 16385, so batches end at different places in the group.
  for (size_t batchRows : {size_t{65536}, size_t{20000}, size_t{16385}}) {
    SCOPED_TRACE("batch rows " + std::to_string(batchRows));
    cMdfBatchProducer producer(open.source, kData, batchRows);
    const Produced produced = produce(producer);
    EXPECT_EQ(produced.rows, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, SharedRows,
    testing::Values(SharedRowsCase{"classic", false, {}, -1}, SharedRowsCase{"fd", true, {}, -1},
                    SharedRowsCase{"nan_at_seams", false, {1, 8191, 8192, 16384, 39999}, -1},
                    SharedRowsCase{"decrease_at_a_seam", false, {8191}, 8192},
                    SharedRowsCase{"decrease_at_the_end", true, {}, 39999}),
    [](const testing::TestParamInfo<SharedRowsCase>& info) { return info.param.label; });

// The merge's filter, set by the producer, keeps exactly the merged rows its
// predicate keeps. Times here are absolute; the filter takes offsets.
struct FilterCase {
  const char* label;
  // Judges a merged row by its absolute time. The lambdas in the table capture nothing, which is
  // what lets them convert to plain function pointers.
  bool (*keeps)(const Row& row, int64_t firstNs);
  // Sets the same condition on the filter. Its time bounds count from the file's start, hence the
  // first row's offset instead of its absolute time.
  void (*set)(cMdfMessageFilter& filter, int64_t firstOffsetNs);
};

// The filter stores pointers to these arrays, so they live at namespace scope and outlast each
// filter made from them.
const uint8_t kChannelTwo[] = {2};
const uint32_t kTwoIds[] = {0x100, 0x101};

const FilterCase kFilterCases[] = {
    {"from the fourth millisecond",
     [](const Row& r, int64_t first) { return r.timeNs >= first + 4000000; },
     [](cMdfMessageFilter& f, int64_t first) {
       f.hasStart = true;
       // The start bound is inclusive and the end bound in the next case exclusive: a row exactly
       // 4000000 ns after the first belongs to this case and not to that one.
       f.startNs = first + 4000000;
     }},
    {"before the fourth millisecond",
     [](const Row& r, int64_t first) { return r.timeNs < first + 4000000; },
     [](cMdfMessageFilter& f, int64_t first) {
       f.hasEnd = true;
       f.endNs = first + 4000000;
     }},
    {"channel 2", [](const Row& r, int64_t) { return r.channel == 2; },
     [](cMdfMessageFilter& f, int64_t) {
       f.channels = kChannelTwo;
       f.channelCount = 1;
     }},
    {"two identifiers",
     [](const Row& r, int64_t) {
       return r.kind != cMdfRecord_type_CAN_ErrorFrame && (r.id == 0x101 || r.id == 0x100);
     },
     [](cMdfMessageFilter& f, int64_t) {
       f.idRanges = kTwoIds;
       // One range takes two entries, its first and its last identifier, both included. The array
       // {0x100, 0x101} is therefore a single range and not two.
       f.idRangeCount = 1;
     }},
};

// Selects from the full list of merged rows with the predicate and lets the producer filter while
// reading; both must give the same rows in the same order.
TEST(BatchFilter, KeepsTheRowsItSelects) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  for (const char* name :
       {"sorted_can_multi.mf4", "unsorted_can.mf4", "unfinished_two_groups.mf4"}) {
    OpenSource open(name);
    const uint64_t startNs = open.source.startTimeNs();
    const std::vector<Row> all = mergedRows(open.source.file(), startNs, kEvery);
    ASSERT_FALSE(all.empty());
    const int64_t first = all.front().timeNs;
    for (const FilterCase& c : kFilterCases) {
      SCOPED_TRACE(std::string(name) + ": " + c.label);
      std::vector<Row> expected;
      for (const Row& row : all) {
        if (c.keeps(row, first)) expected.push_back(row);
      }
      // Keeps a case from passing merely because neither side holds a row.
      EXPECT_FALSE(expected.empty());
      cMdfMessageFilter filter{};
      // Turns the absolute time into an offset. With a start of 1000 and a first row at 1500 the
      // filter gets 500 + 4000000, the same instant as the predicate's 1500 + 4000000.
      c.set(filter, first - static_cast<int64_t>(startNs));
      cMdfBatchProducer producer(open.source, kEvery, 4, &filter);
      EXPECT_EQ(produce(producer).rows, expected);
    }
  }
}

// The class is drained first, then the C functions read the same file again with the same start,
// kinds and batch size. Time, identifier and payload stand for the row.
TEST(BatchProducerC, GivesTheSameRowsAsTheClass) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  velquin_test::OpenFixture file("unsorted_can.mf4");
  ASSERT_NE(file.mdf, nullptr);
  cMdfBatchProducer reference(file.mdf, 1000, kEvery, 5);
  const Produced expected = produce(reference);
  EXPECT_EQ(cMdfBatchProducer_ctor(nullptr, 0, kEvery, 5, nullptr), nullptr);
  cMdfBatchProducer_t* producer = cMdfBatchProducer_ctor(file.mdf, 1000, kEvery, 5, nullptr);
  ASSERT_NE(producer, nullptr);
  cMdfBatchView view;
  size_t row = 0;
  while (cMdfBatchProducer_next(producer, &view)) {
    // row runs on over the batches while i starts again in each. The assertion stops the test
    // before a surplus row would index past the expected ones, and the check after the loop
    // catches missing rows.
    for (size_t i = 0; i < view.rows; ++i, ++row) {
      ASSERT_LT(row, expected.rows.size());
      EXPECT_EQ(view.timeNs[i], expected.rows[row].timeNs);
      EXPECT_EQ(view.id[i], expected.rows[row].id);
      EXPECT_EQ(std::vector<uint8_t>(view.payload + view.payloadOffsets[i],
                                     view.payload + view.payloadOffsets[i + 1]),
                expected.rows[row].payload);
    }
  }
  EXPECT_EQ(row, expected.rows.size());
  EXPECT_FALSE(cMdfBatchProducer_failed(producer));
  cMdfBatchProducer_dtor(producer);
}

// A row's time rounds the offset as the message filter does, so that the
// rows a filter keeps and their times agree at the bounds.
TEST(BatchTime, IsTheStartPlusTheOffsetTheFilterRoundsTo) {
  const uint64_t start = 1600000000123456789ull;
  // Covers ties at half a nanosecond, negative offsets, values that are not finite and the upper
  // limit. 4e9 s after the start is about 5.6e18 ns and still fits 64 bits; 9.3e9 s is 9.3e18 ns
  // and passes the limit of about 9.22e18.
  for (double seconds : {0.0, 1e-9, 0.5e-9, 1.5e-9, 2.5e-9, -0.5e-9, 0.1, 1e-4 * 3, 12345.678901234,
                         -1.0, 4e9, 9.3e9, 1e300, -1e300, double{INFINITY}, double{NAN}}) {
    SCOPED_TRACE(seconds);
    int64_t offset;
    const int64_t time = cMdfBatch_absoluteNs(start, seconds);
    const bool finite = cMdfMessageFilter_offsetNs(seconds, &offset);
    // The sum is formed in 128 bits so that the test itself cannot overflow where it asks whether
    // the result fits. offset is read only when the conversion succeeded.
    const __int128 total = static_cast<__int128>(start) + (finite ? offset : 0);
    if (!finite || total > INT64_MAX) {
      EXPECT_EQ(time, cMdfBatch_noTime);
    } else {
      EXPECT_EQ(time, static_cast<int64_t>(total));
    }
  }
  EXPECT_EQ(cMdfBatch_absoluteNs(0, 1.5e-9), 2);  // ties to even, as the filter
}

// ---------------------------------------------------------------------------
// Arrow

std::vector<std::string> childNames(const ArrowSchema& schema) {
  std::vector<std::string> names;
  for (int64_t i = 0; i < schema.n_children; ++i) names.push_back(schema.children[i]->name);
  return names;
}

// Columns are compared by name and order. The mask of two kinds adds a Kind column and holds the
// columns of both, while a single kind needs no Kind.
TEST(ArrowSchema, HoldsTheColumnsOfTheSelectedKinds) {
  const struct {
    uint32_t kinds;
    std::vector<std::string> names;
  } cases[] = {
      {kData,
       {"TimeStamp", "BusChannel", "ID", "IDE", "DLC", "DataLength", "Dir", "EDL", "ESI", "BRS",
        "DataBytes"}},
      {kRemote, {"TimeStamp", "BusChannel", "ID", "IDE", "DLC", "DataLength", "Dir"}},
      {kError, {"TimeStamp", "BusChannel", "ErrorType"}},
      {kLin,
       {"TimeStamp", "BusChannel", "ID", "ReceivedDataBytesCount", "DataLength", "Dir",
        "DataBytes"}},
      {kError | kLin,
       {"TimeStamp", "Kind", "BusChannel", "ID", "ReceivedDataBytesCount", "DataLength", "Dir",
        "ErrorType", "DataBytes"}},
  };
  for (const auto& c : cases) {
    ArrowSchema schema;
    ASSERT_TRUE(cMdfArrow_exportSchema(c.kinds, &schema));
    EXPECT_STREQ(schema.format, "+s");
    EXPECT_EQ(childNames(schema), c.names);
    EXPECT_STREQ(schema.children[0]->format, "tsn:UTC");
    // In the Arrow C data interface a released structure is marked by a null release callback,
    // which the callback itself sets. A failed export must leave that member null too, so that a
    // caller knows there is nothing to release.
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);
  }
  ArrowSchema untouched{};
  EXPECT_FALSE(cMdfArrow_exportSchema(0, &untouched));
  EXPECT_EQ(untouched.release, nullptr);
}

// Finds the column by its name in the schema and returns the array's child at the same index, so
// both must come from the same stream.
const ArrowArray& childNamed(const ArrowSchema& schema, const ArrowArray& array,
                             const std::string& name) {
  for (int64_t i = 0; i < schema.n_children; ++i) {
    if (name == schema.children[i]->name) return *array.children[i];
  }
  ADD_FAILURE() << "no column " << name;
  return array;
}

// Arrow packs bits from the least significant up: row 10 is bit 2 of byte 1.
bool bitAt(const void* bitmap, size_t row) {
  return (static_cast<const uint8_t*>(bitmap)[row / 8] >> (row % 8)) & 1u;
}

TEST(ArrowStream, CarriesTheBatchesWithNullsWhereAKindLacksAField) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  velquin_test::OpenFixture file("sorted_can_multi.mf4");
  ASSERT_NE(file.mdf, nullptr);
  cMdfBatchProducer reference(file.mdf, 0, kEvery, 10);
  const Produced expected = produce(reference);
  // With batches of 10 this makes sure that the stream has at least two to hand over.
  ASSERT_GT(expected.rows.size(), 10u);

  ArrowArrayStream stream;
  ASSERT_TRUE(cMdfArrow_exportFileStream(file.mdf, 0, kEvery, 10, nullptr, &stream));
  ArrowSchema schema;
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  size_t row = 0;
  for (;;) {
    ArrowArray array;
    ASSERT_EQ(stream.get_next(&stream, &array), 0) << stream.get_last_error(&stream);
    // The end of an Arrow stream is not an error: get_next returns 0 and leaves an array whose
    // release is null.
    if (!array.release) break;
    ASSERT_EQ(array.n_children, schema.n_children);
    const ArrowArray& ids = childNamed(schema, array, "ID");
    const ArrowArray& errorTypes = childNamed(schema, array, "ErrorType");
    const ArrowArray& ide = childNamed(schema, array, "IDE");
    const ArrowArray& payload = childNamed(schema, array, "DataBytes");
    const ArrowArray& kind = childNamed(schema, array, "Kind");
    int64_t errorRows = 0, payloadless = 0;
    for (int64_t i = 0; i < array.length; ++i, ++row) {
      const Row& want = expected.rows[row];
      const bool isError = want.kind == cMdfRecord_type_CAN_ErrorFrame;
      const bool hasPayload = want.kind == cMdfRecord_type_CAN_DataFrame;
      errorRows += isError;
      payloadless += !hasPayload;
      // The column holds indices into a dictionary, which starts with the first record type, so
      // the index is the kind less one: a data frame, kind 1, is stored as 0.
      EXPECT_EQ(static_cast<const int8_t*>(kind.buffers[1])[i], want.kind - 1);
      // Buffer 0 is the validity bitmap, where a set bit means a value is present. It may be null
      // when the column has no nulls, so a null pointer counts as valid for every row.
      EXPECT_EQ(ids.buffers[0] == nullptr || bitAt(ids.buffers[0], i), !isError);
      if (!isError) {
        EXPECT_EQ(static_cast<const uint32_t*>(ids.buffers[1])[i], want.id);
      }
      EXPECT_EQ(errorTypes.buffers[0] == nullptr || bitAt(errorTypes.buffers[0], i), isError);
      if (!isError) {
        // Booleans are packed as bits in Arrow, so the values in buffer 1 are read with bitAt like
        // a bitmap.
        EXPECT_EQ(bitAt(ide.buffers[1], i), want.ide != 0);
      }
      const int32_t* offsets = static_cast<const int32_t*>(payload.buffers[1]);
      const uint8_t* bytes = static_cast<const uint8_t*>(payload.buffers[2]);
      // A binary column has validity, offsets and bytes as its three buffers. A null row is
      // compared as well: its two offsets must be equal, giving an empty payload.
      EXPECT_EQ(std::vector<uint8_t>(bytes + offsets[i], bytes + offsets[i + 1]), want.payload);
    }
    EXPECT_EQ(ids.null_count, errorRows);
    EXPECT_EQ(errorTypes.null_count, array.length - errorRows);
    EXPECT_EQ(payload.null_count, payloadless);
    EXPECT_NE(kind.dictionary, nullptr);
    // A consumer may keep one column and let the rest go: the column keeps
    // the batch alive on its own.
    ArrowArray kept = *array.children[0];
    // Clearing the child's release marks it as moved out, so releasing the parent leaves it alone.
    // The copy in kept is then the sole owner and must be released by itself, after its values
    // have been read.
    array.children[0]->release = nullptr;
    array.release(&array);
    EXPECT_EQ(static_cast<const int64_t*>(kept.buffers[1])[0],
              expected.rows[row - kept.length].timeNs);
    kept.release(&kept);
  }
  EXPECT_EQ(row, expected.rows.size());
  schema.release(&schema);
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
}

TEST(ArrowStream, OfAnEmptyFileHasASchemaAndNoBatch) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  velquin_test::OpenFixture file("empty.mf4");
  ASSERT_NE(file.mdf, nullptr);
  ArrowArrayStream stream;
  ASSERT_TRUE(cMdfArrow_exportFileStream(file.mdf, 0, kData, 10, nullptr, &stream));
  ArrowSchema schema;
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  // The eleven columns of a data frame, as listed in the schema test. The schema depends on the
  // kinds asked for, not on finding a message.
  EXPECT_EQ(schema.n_children, 11);
  schema.release(&schema);
  ArrowArray array;
  ASSERT_EQ(stream.get_next(&stream, &array), 0);
  EXPECT_EQ(array.release, nullptr);
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  stream.release(&stream);
}

}  // namespace
