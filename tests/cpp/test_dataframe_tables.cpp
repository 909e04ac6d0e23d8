// The DataFrame tables: every message of the table's kind that the merge
// gives (and the table keeps), in the merge's order, whatever memory the
// caller lent the columns: room for what the file states, none, or one row
// (the columns then move to memory of their own as they grow).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fixture_expectations.h"
#include "velquin/cIO_memoryAlloc.h"
#include "velquin/cMdfDataFrameTables.h"
#include "velquin/cMdfSource.h"

namespace {

using velquin::table::DataFrameRows;
using velquin::table::TableArrayRole;

// A row as values in column order: the time stamp's bits, every field, then
// the payload bytes.
using Row = std::vector<uint64_t>;

// Comparing bits instead of doubles makes a NaN time equal to the same NaN and tells -0.0 from
// 0.0, so a time has to arrive unchanged.
uint64_t bitsOf(double time) {
  uint64_t bits;
  std::memcpy(&bits, &time, sizeof bits);
  return bits;
}

// Chosen by overload for a column that holds one member of the record. The cast to Stored applies
// the column's own conversion first, so the expected value is narrowed just as a stored one would
// be.
template <class Record, class T, auto field>
void addValues(Row& row, const Record& record, const velquin::table::FieldColumn<T, field>&) {
  row.push_back(static_cast<typename velquin::table::FieldColumn<T, field>::Stored>(record.*field));
}

// Adds one value per payload byte. The length is capped at the size of dataBytes, so a larger
// dataLength does not read beyond the array.
template <class Record>
void addValues(Row& row, const Record& record, const velquin::table::PayloadColumn&) {
  const size_t length = std::min<size_t>(record.dataLength, sizeof record.dataBytes);
  row.insert(row.end(), record.dataBytes, record.dataBytes + length);
}

// The comma fold runs from left to right, so the values follow the order of Table::columns();
// tableRows() has to build its rows in the same order for the two to compare equal.
template <class Table>
Row rowOfMessage(const cBusMsg_s& message) {
  const typename Table::Record& record = Table::recordOf(message);
  Row row{bitsOf(record.timestamp)};
  const auto columns = Table::columns();
  std::apply([&](const auto&... column) { (addValues(row, record, column), ...); }, columns);
  return row;
}

// Builds the expectation straight from the merge, without the table code under test. Each message
// is turned into a Row before the next call, so nothing here relies on the message staying valid.
// A null filter leaves the merge unfiltered.
template <class Table>
std::vector<Row> mergedRows(const cMdfSource& source, const cMdfMessageFilter* filter) {
  std::vector<Row> rows;
  const cMdfSource::Merge merge = source.merge(1u << Table::kind, cMdfMessageMerge_sortOutOfOrder);
  if (filter) cMdfMessageMerge_setFilter(merge.get(), filter);
  cMdfRecord_type type;
  for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge.get(), &type));) {
    if (type == Table::kind && Table::keeps(*message))
      rows.push_back(rowOfMessage<Table>(*message));
  }
  return rows;
}

// Turns the filled columns back into rows. It goes column by column, appending to every row, so
// each row still ends up as time, then columns in order.
template <class Table>
std::vector<Row> tableRows(DataFrameRows<Table>& rows) {
  std::vector<Row> result(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) result[i].push_back(bitsOf(rows.times.data()[i]));
  std::apply(
      [&](auto&... column) {
        const auto add = [&](auto& one) {
          using Column = std::decay_t<decltype(one)>;
          for (size_t i = 0; i < rows.size(); ++i) {
            if constexpr (Column::kPayload) {
              // The ends are cumulative: row i owns the bytes from ends[i - 1] up to ends[i], and
              // row 0 starts at 0. Ends of 8, 8 and 12 give row 0 eight bytes, row 1 none and row
              // 2 bytes 8 to 11.
              const uint64_t* ends = one.ends().data();
              const uint8_t* bytes = one.bytes().data();
              result[i].insert(result[i].end(), bytes + (i == 0 ? 0 : ends[i - 1]),
                               bytes + ends[i]);
            } else {
              result[i].push_back(one.values().data()[i]);
            }
          }
        };
        (add(column), ...);
      },
      rows.columns);
  return result;
}

// How much memory the test lends each array.
enum class Lent { stated, none, oneRow };

// Memory lent as the binding lends it, each array its own stretch of one
// block, counted first.
struct Lender {
  Lent lent;
  // Growing the outer vector moves the inner ones but not their buffers, so addresses lent earlier
  // stay valid. The lender has to live for as long as the rows use that memory.
  std::vector<std::vector<uint8_t>> memory;

  template <class Table>
  void lendTo(DataFrameRows<Table>& rows, const velquin::table::Stated& stated) {
    rows.lend(stated, [this](auto& array, size_t count, TableArrayRole role) {
      using Element = typename std::decay_t<decltype(array)>::Element;
      if (lent == Lent::none) return array.lend(nullptr, 0);
      if (lent == Lent::oneRow) count = role == TableArrayRole::payloadBytes ? 64 : 1;
      // The added alignof(Element) bytes keep the buffer non-empty even for a count of 0, so a
      // stated room of nothing still differs from the null pointer of Lent::none.
      memory.emplace_back(count * sizeof(Element) + alignof(Element));
      array.lend(reinterpret_cast<Element*>(memory.back().data()), count);
    });
  }
};

// Copies the fixture into a memory stream and rewinds it, since writing leaves the position at the
// end. A constructor cannot use ASSERT, so a failed open is only recorded here and the tests check
// file() themselves.
struct OpenSource {
  cMdfSource source;
  explicit OpenSource(const std::string& name) {
    const std::vector<uint8_t> bytes = velquin_test::readFixture(name);
    cIO_s* stream = cIO_memoryAlloc_ctor();
    cIO_write(stream, bytes.data(), bytes.size());
    cIO_seek(stream, 0, cIO_seekDirection_start);
    EXPECT_TRUE(source.open(stream, true)) << name;
  }
};

// Every way of lending starts with fresh rows and keeps the order state, lend, fill, compare. The
// same filter goes to all three steps, so the stated room, the expected rows and the filled rows
// concern the same selection.
template <class Table>
void expectTheMergedRows(const cMdfSource& source, const cMdfMessageFilter* filter,
                         const char* table) {
  const std::vector<Row> expected = mergedRows<Table>(source, filter);
  for (Lent lent : {Lent::stated, Lent::none, Lent::oneRow}) {
    SCOPED_TRACE(std::string(table) + " lent " + std::to_string(static_cast<int>(lent)));
    DataFrameRows<Table> rows;
    Lender lender{lent, {}};
    const velquin::table::Stated stated = velquin::table::statedRows(source, Table::kind, filter);
    lender.lendTo(rows, stated);
    ASSERT_TRUE(velquin::table::fillInTimeOrder(source, filter, rows));
    EXPECT_EQ(tableRows(rows), expected);
    // Times stay where they were lent while they fit, and move once they do not.
    const size_t room = lent == Lent::stated ? stated.rows : lent == Lent::oneRow ? 1 : 0;
    // With room for one row, five rows must have moved (5 <= 1 is false). An empty result counts
    // as still in lent memory, even when nothing was lent (0 <= 0).
    EXPECT_EQ(rows.times.inLentMemory(), expected.size() <= room);
  }
}

// A failed ASSERT leaves only expectTheMergedRows(), so the remaining tables are still checked.
void expectEveryTable(const cMdfSource& source, const cMdfMessageFilter* filter) {
  using namespace velquin::table;
  expectTheMergedRows<CanDataFrameTable>(source, filter, "CAN data");
  expectTheMergedRows<CanRemoteFrameTable>(source, filter, "CAN remote");
  expectTheMergedRows<CanErrorFrameTable>(source, filter, "CAN error");
  expectTheMergedRows<LinFrameTable>(source, filter, "LIN");
}

class TablesOfFile : public testing::TestWithParam<const char*> {};

TEST_P(TablesOfFile, HoldTheMergedRowsOfTheirKind) {
  // Has to come before OpenSource, whose constructor would record a failure when the fixture
  // cannot be read.
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  OpenSource open(std::string(GetParam()) + ".mf4");
  ASSERT_NE(open.source.file(), nullptr);
  expectEveryTable(open.source, nullptr);
}

TEST_P(TablesOfFile, HoldTheRowsTheFilterKeeps) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  OpenSource open(std::string(GetParam()) + ".mf4");
  ASSERT_NE(open.source.file(), nullptr);
  const uint8_t channels[] = {1};
  // The filter holds only a pointer to channels, so that array has to outlive the checks below.
  // The start of 2000000 ns is 2 ms.
  cMdfMessageFilter filter{};
  filter.hasStart = true;
  filter.startNs = 2000000;
  filter.channels = channels;
  filter.channelCount = 1;
  expectEveryTable(open.source, &filter);
}

// Each file runs against all four tables; where it has no rows of a table's kind, the table must
// come out empty.
INSTANTIATE_TEST_SUITE_P(Fixtures, TablesOfFile,
                         testing::Values("sorted_can", "sorted_can_fd", "sorted_can_multi", "lin",
                                         "out_of_order_groups", "unsorted_can",
                                         "unsorted_can_fd_vlsd", "unsorted_rid2",
                                         "unfinished_two_groups", "layouts_extra_components",
                                         "layouts_no_source", "empty"));

}  // namespace
