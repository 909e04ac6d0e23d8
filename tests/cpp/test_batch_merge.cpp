// The merge of several sources' batches: one time order over them, equal
// times in the order of the sources, rows without a time last, each
// source's own order kept, whatever the batch sizes in and out.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fixture_expectations.h"
#include "velquin/cMdfBatchMerge.h"

namespace {

// Used as a row's time to say that it has none. A row that follows one in the same source is held
// back behind it, even when it has a time of its own.
constexpr int64_t kNone = cMdfBatch_noTime;

// A source's rows: its time and an identifier that names the row.
struct SourceRow {
  int64_t timeNs;
  uint32_t id;
};

// Hands out fixed rows in batches of a given size (each row's payload is
// its identifier's low byte, repeated id % 4 times), or fails after them.
class RowsFeed : public cMdfBatchFeed {
 public:
  // perBatch must be at least 1: with 0, m_next would never move and next() would hand out empty
  // batches without end.
  RowsFeed(std::vector<SourceRow> rows, size_t perBatch, bool failAtEnd = false)
      : m_rows(std::move(rows)), m_perBatch(perBatch), m_failAtEnd(failAtEnd) {}
  // Null ends the feed either way. The error string is written only on a failure, so one left
  // empty tells a normal end.
  std::unique_ptr<cMdfBatch> next(std::string* error) override {
    if (m_next >= m_rows.size()) {
      if (m_failAtEnd) *error = "the source broke";
      return nullptr;
    }
    auto batch = std::make_unique<cMdfBatch>();
    // The last batch takes what is left: 7 rows at 3 per batch come out as 3, 3 and 1.
    const size_t rows = std::min(m_perBatch, m_rows.size() - m_next);
    batch->resizeRows(rows);
    batch->rows = rows;
    for (size_t i = 0; i < rows; ++i) {
      const SourceRow& row = m_rows[m_next + i];
      batch->timeNs[i] = row.timeNs;
      batch->id[i] = row.id;
      batch->kind[i] = cMdfRecord_type_CAN_DataFrame;
      // Identifier 5 gives the single byte 5, identifier 1002 gives two bytes 0xEA, and a multiple
      // of 4 gives no bytes, so empty payloads pass through the merge too.
      batch->payload.insert(batch->payload.end(), row.id % 4, static_cast<uint8_t>(row.id));
      // Entry i + 1 is the end of row i and the start of the next row, so it is taken after the
      // row's bytes are appended. Rows 1, 2 and 3 in one batch give the offsets 0, 1, 3, 6; the
      // leading 0 is not written here but relied on from resizeRows().
      batch->payloadOffsets[i + 1] = static_cast<int32_t>(batch->payload.size());
    }
    m_next += rows;
    return batch;
  }

 private:
  std::vector<SourceRow> m_rows;
  size_t m_perBatch;
  bool m_failAtEnd;
  // Index of the first row not handed out yet; it equals the row count once the feed has ended.
  size_t m_next = 0;
};

// A merged row: its source, identifier, time and payload.
struct MergedRow {
  // The source's index in the vector of feeds given to the merge.
  int32_t source;
  uint32_t id;
  int64_t timeNs;
  std::vector<uint8_t> payload;
  // The payload takes part, so bytes cut at wrong offsets fail a comparison even when source,
  // identifier and time agree.
  bool operator==(const MergedRow& other) const {
    return std::tie(source, id, timeNs, payload) ==
           std::tie(other.source, other.id, other.timeNs, other.payload);
  }
};

// Lets a failed expectation print rows readably. The payload is left out, so two rows that print
// alike may still differ in it.
std::ostream& operator<<(std::ostream& out, const MergedRow& row) {
  return out << "{source " << row.source << " id " << row.id << " t " << row.timeNs << "}";
}

// What one merge gave from its first batch to its end, flattened to rows so that the expected
// order can be compared whatever the batch sizes were.
struct Merged {
  std::vector<MergedRow> rows;
  // Row count of each merged batch, kept to check the limit on rows per batch.
  std::vector<size_t> sizes;
  std::string error;
};

// Uses the merge up: it reads until the null batch, and whatever error the merge reported is left
// in the result. The checks are EXPECT, since the ASSERT forms cannot be used in a function that
// returns a value.
Merged drain(cMdfBatchFeed& merge) {
  Merged merged;
  while (std::unique_ptr<cMdfBatch> batch = merge.next(&merged.error)) {
    EXPECT_EQ(batch->source.size(), batch->rows);
    EXPECT_EQ(batch->payloadOffsets.size(), batch->rows + 1);
    EXPECT_EQ(static_cast<size_t>(batch->payloadOffsets.back()), batch->payload.size());
    merged.sizes.push_back(batch->rows);
    for (size_t i = 0; i < batch->rows; ++i) {
      const auto from = batch->payload.begin() + batch->payloadOffsets[i];
      const auto to = batch->payload.begin() + batch->payloadOffsets[i + 1];
      // The payload bytes are copied out because the batch is destroyed at the end of each pass of
      // the loop.
      merged.rows.push_back({batch->source[i], batch->id[i], batch->timeNs[i], {from, to}});
    }
  }
  return merged;
}

// The row of a source as the merge should hand it on.
MergedRow expected(int32_t source, const SourceRow& row) {
  // Repeats the payload rule of RowsFeed::next(); the two have to change together.
  return {source, row.id, row.timeNs,
          std::vector<uint8_t>(row.id % 4, static_cast<uint8_t>(row.id))};
}

// Identifiers must be unique within a source, since the test finds a row by its source and
// identifier.
struct OrderCase {
  const char* name;
  std::vector<std::vector<SourceRow>> sources;
  // The merged order, as (source, id).
  std::vector<std::pair<int32_t, uint32_t>> order;
};

// In the out-of-order case, source 0's times 30, 10, 40 count as 30, 30, 40. Against source 1's 20
// and 35 that gives 20, 30, then the row with time 10, then 35 and 40.
const OrderCase kOrderCases[] = {
    {"interleaved",
     {{{10, 1}, {30, 2}, {50, 3}}, {{20, 4}, {40, 5}, {60, 6}}},
     {{0, 1}, {1, 4}, {0, 2}, {1, 5}, {0, 3}, {1, 6}}},
    {"equal times in source order, then each source's order",
     {{{10, 1}, {10, 2}, {20, 3}}, {{10, 4}, {20, 5}}, {{5, 6}, {10, 7}}},
     {{2, 6}, {0, 1}, {0, 2}, {1, 4}, {2, 7}, {0, 3}, {1, 5}}},
    {"an empty source", {{}, {{1, 1}, {2, 2}}, {}}, {{1, 1}, {1, 2}}},
    {"a source out of order keeps its order",
     {{{30, 1}, {10, 2}, {40, 3}}, {{20, 4}, {35, 5}}},
     {{1, 4}, {0, 1}, {0, 2}, {1, 5}, {0, 3}}},
    {"rows without a time after every time, behind the row before them",
     {{{10, 1}, {kNone, 2}, {15, 3}}, {{kNone, 4}, {20, 5}}, {{12, 6}}},
     {{0, 1}, {2, 6}, {0, 2}, {0, 3}, {1, 4}, {1, 5}}},
};

using OrderParam = std::tuple<size_t, size_t, size_t>;  // case, rows in, rows out

class BatchMergeOrder : public testing::TestWithParam<OrderParam> {};

TEST_P(BatchMergeOrder, HandsOnEveryRowOnceInTheMergedOrder) {
  const auto [which, rowsIn, rowsOut] = GetParam();
  const OrderCase& order = kOrderCases[which];
  std::vector<std::unique_ptr<cMdfBatchFeed>> feeds;
  // With one row per batch the merge has to fetch a new batch after every row; with 100 each
  // source of these cases fits in a single batch.
  for (const auto& rows : order.sources) feeds.push_back(std::make_unique<RowsFeed>(rows, rowsIn));
  cMdfBatchMerge merge(std::move(feeds), rowsOut);
  const Merged merged = drain(merge);

  std::vector<MergedRow> want;
  for (const auto& [source, id] : order.order) {
    const auto& rows = order.sources[static_cast<size_t>(source)];
    // The result is dereferenced unchecked, so each pair in a case's order must name a row that
    // its source has.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](auto r) { return r.id == id; });
    want.push_back(expected(source, *row));
  }
  EXPECT_EQ(merged.rows, want) << order.name;
  EXPECT_TRUE(merged.error.empty());
  for (size_t size : merged.sizes) {
    EXPECT_GE(size, 1u);
    EXPECT_LE(size, rowsOut);
  }
  std::string error;
  EXPECT_EQ(merge.next(&error), nullptr);  // the end stays the end
}

// Five cases, three input sizes and three output sizes make 45 tests. The range follows the
// array's size, so a case added there is run without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, BatchMergeOrder,
                         testing::Combine(testing::Range<size_t>(0, std::size(kOrderCases)),
                                          testing::Values<size_t>(1, 2, 100),
                                          testing::Values<size_t>(1, 3, 1000)));

// Long runs of one source between another's rows, of every length from 1
// up: the merge against a sort of every row by (key, source, place).
TEST(BatchMerge, HandsOnRunsOfAnyLengthInTheMergedOrder) {
  std::vector<std::vector<SourceRow>> sources(3);
  // Source 0 has a row at every time from 0 to 299, so the other sources' times decide how long
  // its runs are: 7 to 60 is a run of 54 rows, 61 a run of one, 201 to 299 a run of 99.
  for (uint32_t row = 0; row < 300; ++row) sources[0].push_back({int64_t{row}, row});
  for (int64_t time : std::vector<int64_t>{5, 5, 6, 60, 61, 62, 150, 299, 299, 400}) {
    sources[1].push_back({time, 1000 + static_cast<uint32_t>(sources[1].size())});
  }
  // The row with time 3 stands behind one without a time, so it must come out as the very last
  // row.
  for (int64_t time : std::vector<int64_t>{0, 128, 129, 200, kNone, 3}) {
    sources[2].push_back({time, 2000 + static_cast<uint32_t>(sources[2].size())});
  }
  std::vector<std::tuple<int64_t, int32_t, size_t, MergedRow>> sorted;
  for (size_t source = 0; source < sources.size(); ++source) {
    // Starts afresh for each source, as one source's late rows must not hold back another's.
    int64_t latest = INT64_MIN;
    for (size_t place = 0; place < sources[source].size(); ++place) {
      latest = cMdfBatchMerge_key(latest, sources[source][place].timeNs);
      const auto number = static_cast<int32_t>(source);
      sorted.emplace_back(latest, number, place, expected(number, sources[source][place]));
    }
  }
  // Source and place together are unique, so no two rows tie and an unstable sort is enough. The
  // merged row itself is left out of the comparison, having no order of its own.
  std::sort(sorted.begin(), sorted.end(), [](const auto& lhs, const auto& rhs) {
    return std::tie(std::get<0>(lhs), std::get<1>(lhs), std::get<2>(lhs)) <
           std::tie(std::get<0>(rhs), std::get<1>(rhs), std::get<2>(rhs));
  });
  std::vector<MergedRow> want;
  for (const auto& row : sorted) want.push_back(std::get<3>(row));
  // 7 and 64 do not divide 300, so source 0 ends in a short batch; 500 holds any of the sources
  // whole.
  for (size_t rowsIn : {size_t{1}, size_t{7}, size_t{64}, size_t{500}}) {
    for (size_t rowsOut : {size_t{3}, size_t{100}, size_t{1000}}) {
      std::vector<std::unique_ptr<cMdfBatchFeed>> feeds;
      for (const auto& rows : sources) feeds.push_back(std::make_unique<RowsFeed>(rows, rowsIn));
      cMdfBatchMerge merge(std::move(feeds), rowsOut);
      const Merged merged = drain(merge);
      EXPECT_EQ(merged.rows, want) << rowsIn << " rows in, " << rowsOut << " out";
      for (size_t size : merged.sizes) EXPECT_LE(size, rowsOut);
    }
  }
}

// Covers both ways to have nothing: no feed at all, and a feed whose first call already returns
// null.
TEST(BatchMerge, OfNoSourceOrOnlyEmptyOnesEndsAtOnce) {
  cMdfBatchMerge none({}, 10);
  EXPECT_TRUE(drain(none).rows.empty());
  std::vector<std::unique_ptr<cMdfBatchFeed>> feeds;
  feeds.push_back(std::make_unique<RowsFeed>(std::vector<SourceRow>{}, 4));
  cMdfBatchMerge empty(std::move(feeds), 10);
  const Merged merged = drain(empty);
  EXPECT_TRUE(merged.rows.empty());
  EXPECT_TRUE(merged.error.empty());
}

// Source 1 fails once its only row is handed out, while source 0 may still have rows. Without
// names the message gives the source's index.
TEST(BatchMerge, PassesOnASourcesFailureAndEnds) {
  std::vector<std::unique_ptr<cMdfBatchFeed>> feeds;
  feeds.push_back(std::make_unique<RowsFeed>(std::vector<SourceRow>{{10, 1}, {20, 2}}, 1));
  feeds.push_back(std::make_unique<RowsFeed>(std::vector<SourceRow>{{15, 3}}, 1, true));
  cMdfBatchMerge merge(std::move(feeds), 10);
  const Merged merged = drain(merge);
  EXPECT_EQ(merged.error, "the source broke (while reading source 1)");
  // A fresh string, so that the first failure's text cannot be mistaken for a new one.
  std::string error;
  EXPECT_EQ(merge.next(&error), nullptr);
  EXPECT_TRUE(error.empty());  // a failed merge is not resumed
}

TEST(BatchMerge, NamesTheSourceThatFailed) {
  std::vector<std::unique_ptr<cMdfBatchFeed>> feeds;
  feeds.push_back(std::make_unique<RowsFeed>(std::vector<SourceRow>{{10, 1}}, 1, true));
  feeds.push_back(std::make_unique<RowsFeed>(std::vector<SourceRow>{{15, 3}}, 1));
  // The names are matched to the feeds by position, so the failing source 0 is reported as a.mf4.
  cMdfBatchMerge merge(std::move(feeds), 10, {"a.mf4", "b.mf4"});
  EXPECT_EQ(drain(merge).error, "the source broke (while reading a.mf4)");
}

// Hands out the batches it was given, as they are.
class BatchesFeed : public cMdfBatchFeed {
 public:
  explicit BatchesFeed(std::vector<std::unique_ptr<cMdfBatch>> batches)
      : m_batches(std::move(batches)) {}
  std::unique_ptr<cMdfBatch> next(std::string*) override {
    if (m_next >= m_batches.size()) return nullptr;
    // Ownership passes to the caller and leaves a null pointer in the slot, which m_next has then
    // moved past.
    return std::move(m_batches[m_next++]);
  }

 private:
  std::vector<std::unique_ptr<cMdfBatch>> m_batches;
  size_t m_next = 0;
};

// The size is read twice before the times are moved away. The time column is replaced as a whole;
// the other columns stay as resizeRows() left them.
std::unique_ptr<cMdfBatch> batchOf(std::vector<int64_t> times) {
  auto batch = std::make_unique<cMdfBatch>();
  batch->resizeRows(times.size());
  batch->rows = times.size();
  batch->timeNs = std::move(times);
  return batch;
}

// A batch whose rows all come before every other source's next row (a
// source left alone, a file before the others) goes on without a copy: the
// merged batch is the source's own, its columns where they were.
TEST(BatchMerge, PassesAWholeRunOnWithoutACopy) {
  std::vector<std::unique_ptr<cMdfBatch>> early, late;
  early.push_back(batchOf({0}));
  early.push_back(batchOf({1, 4}));
  late.push_back(batchOf({2, 3, 5}));
  late.push_back(batchOf({6, 7}));
  // Taken before the batches move into the feeds. Moving the owning pointers leaves the columns in
  // place, so these addresses can be compared later.
  const int64_t* earlyFirst = early[0]->timeNs.data();
  const int64_t* lateLast = late[1]->timeNs.data();
  std::vector<std::unique_ptr<cMdfBatchFeed>> feeds;
  feeds.push_back(std::make_unique<BatchesFeed>(std::move(early)));
  feeds.push_back(std::make_unique<BatchesFeed>(std::move(late)));
  cMdfBatchMerge merge(std::move(feeds), 3);
  std::string error;
  std::vector<std::unique_ptr<cMdfBatch>> merged;
  while (auto batch = merge.next(&error)) merged.push_back(std::move(batch));
  ASSERT_EQ(merged.size(), 4u);
  // The address, unlike the values, shows that nothing was copied. The batch goes out with its
  // single row though 3 are allowed: source 1 starts at 2, after all of it.
  EXPECT_EQ(merged[0]->timeNs.data(), earlyFirst);
  // Time 4 of source 0's batch lies behind source 1's 2 and 3, so these rows have to be mixed into
  // a new batch, which is full at 3.
  EXPECT_EQ(merged[1]->timeNs, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(merged[1]->source, (std::vector<int32_t>{0, 1, 1}));
  EXPECT_EQ(merged[2]->timeNs, (std::vector<int64_t>{4, 5}));  // up to the end of a batch
  EXPECT_EQ(merged[3]->timeNs.data(), lateLast);
  // The source column is filled in on a batch passed on whole, too.
  EXPECT_EQ(merged[3]->source, (std::vector<int32_t>{1, 1}));
}

// A fixture's producer as a feed.
std::unique_ptr<cMdfBatchFeed> fileFeed(const velquin_test::OpenFixture& fixture, size_t rows) {
  // The producer works on the fixture's open file, which the fixture closes in its destructor, so
  // the fixture must outlive the feed.
  return cMdfBatchFeed_of(
      std::make_unique<cMdfBatchProducer>(fixture.mdf, 0, cMdfBatch_everyKind, rows));
}

class BatchMergeOfFiles : public testing::TestWithParam<const char*> {};

// A file merged with itself: every row twice, the first source's copy first.
TEST_P(BatchMergeOfFiles, OfAFileWithItselfGivesEachRowTwiceInSourceOrder) {
  // Three separate opens, so that no two feeds share a stream and its read position.
  const velquin_test::OpenFixture single(GetParam()), first(GetParam()), second(GetParam());
  ASSERT_NE(single.mdf, nullptr);
  // The reference is a merge of one source. Its batch sizes differ from those used below, so equal
  // rows also show that the sizes do not matter.
  const Merged alone = [&] {
    std::vector<std::unique_ptr<cMdfBatchFeed>> feeds;
    feeds.push_back(fileFeed(single, 7));
    cMdfBatchMerge merge(std::move(feeds), 5);
    return drain(merge);
  }();
  // Without rows, the comparisons below would hold without testing anything.
  ASSERT_FALSE(alone.rows.empty());
  std::vector<std::unique_ptr<cMdfBatchFeed>> feeds;
  feeds.push_back(fileFeed(first, 3));
  feeds.push_back(fileFeed(second, 64));
  cMdfBatchMerge merge(std::move(feeds), 4);
  const Merged twice = drain(merge);
  EXPECT_TRUE(twice.error.empty());
  ASSERT_EQ(twice.rows.size(), 2 * alone.rows.size());
  std::vector<MergedRow> firsts, seconds;
  // The split keeps the merged order within each source, so the comparisons check order as well as
  // content.
  for (const MergedRow& row : twice.rows) (row.source == 0 ? firsts : seconds).push_back(row);
  // The rows of the reference carry source 0, and the source is part of the comparison.
  for (MergedRow& row : seconds) row.source = 0;
  EXPECT_EQ(firsts, alone.rows);
  EXPECT_EQ(seconds, alone.rows);
  // Where two rows have one time, source 0's come first.
  for (size_t i = 1; i < twice.rows.size(); ++i) {
    const MergedRow &before = twice.rows[i - 1], &after = twice.rows[i];
    if (before.timeNs == after.timeNs && before.timeNs != kNone) {
      EXPECT_FALSE(before.source == 1 && after.source == 0) << "row " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BatchMergeOfFiles,
                         testing::Values("sorted_can_multi.mf4", "out_of_order_groups.mf4",
                                         "unsorted_can.mf4"));

}  // namespace
