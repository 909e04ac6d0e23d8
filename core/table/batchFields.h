#ifndef VELQUIN_TABLE_BATCHFIELDS_H
#define VELQUIN_TABLE_BATCHFIELDS_H

// Which kinds fill which batch column, and the columns' names and Arrow
// formats, all taken from the kinds' field table (cBusMsgKinds.h). A batch
// column is the cMdfBatchField named after the message record's member; a
// row added to the table without its batch column fails to compile here.

#include <cstdint>
#include <iterator>

#include "velquin/cBusMsgKinds.h"
#include "velquin/cMdfBatch.h"

namespace velquin::table {

struct TableColumn {
  cMdfBatchField field;
  const char* column;
  const char* arrow;
};

#define VELQUIN_BATCH_COLUMN(member, rule, Type, column, dtype, arrow, ...) \
  TableColumn{cMdfBatchField_##member, column, arrow},

// Each kind's columns (the time stamp and the hidden fields have none), in
// cMdfRecord_type order from CAN_DataFrame on.
constexpr TableColumn kCanDataColumns[] = {VELQUIN_CAN_DATA_FRAME_FIELDS(
    VELQUIN_SKIP, VELQUIN_BATCH_COLUMN, VELQUIN_BATCH_COLUMN, VELQUIN_SKIP)};
constexpr TableColumn kCanRemoteColumns[] = {VELQUIN_CAN_REMOTE_FRAME_FIELDS(
    VELQUIN_SKIP, VELQUIN_BATCH_COLUMN, VELQUIN_BATCH_COLUMN, VELQUIN_SKIP)};
constexpr TableColumn kCanErrorColumns[] = {VELQUIN_CAN_ERROR_FRAME_FIELDS(
    VELQUIN_SKIP, VELQUIN_BATCH_COLUMN, VELQUIN_BATCH_COLUMN, VELQUIN_SKIP)};
constexpr TableColumn kLinColumns[] = {VELQUIN_LIN_FRAME_FIELDS(
    VELQUIN_SKIP, VELQUIN_BATCH_COLUMN, VELQUIN_BATCH_COLUMN, VELQUIN_SKIP)};

#undef VELQUIN_BATCH_COLUMN

#define VELQUIN_BATCH_TIME(member, rule, Type, column, dtype, arrow, ...) \
  TableColumn { cMdfBatchField_count, column, arrow }
constexpr TableColumn kTimeColumn = VELQUIN_TIME_FIELD(VELQUIN_BATCH_TIME);
#undef VELQUIN_BATCH_TIME

struct KindColumns {
  const TableColumn* begin;
  const TableColumn* end;
};

constexpr KindColumns kKindColumns[] = {
    {std::begin(kCanDataColumns), std::end(kCanDataColumns)},
    {std::begin(kCanRemoteColumns), std::end(kCanRemoteColumns)},
    {std::begin(kCanErrorColumns), std::end(kCanErrorColumns)},
    {std::begin(kLinColumns), std::end(kLinColumns)}};

// Bit k set when the kind cMdfRecord_type_CAN_DataFrame + k fills the field.
constexpr uint8_t kindsFilling(cMdfBatchField field) {
  uint8_t kinds = 0;
  for (unsigned kind = 0; kind < std::size(kKindColumns); ++kind) {
    for (const TableColumn* at = kKindColumns[kind].begin; at != kKindColumns[kind].end; ++at) {
      if (at->field == field) kinds = static_cast<uint8_t>(kinds | (1u << kind));
    }
  }
  return kinds;
}

// The first kind's description of the field; every kind's agrees (below).
constexpr TableColumn columnOf(cMdfBatchField field) {
  for (const KindColumns& kind : kKindColumns) {
    for (const TableColumn* at = kind.begin; at != kind.end; ++at) {
      if (at->field == field) return *at;
    }
  }
  return TableColumn{cMdfBatchField_count, nullptr, nullptr};
}

constexpr bool sameText(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

constexpr bool everyFieldHasOneDescription() {
  for (const KindColumns& kind : kKindColumns) {
    for (const TableColumn* at = kind.begin; at != kind.end; ++at) {
      const TableColumn first = columnOf(at->field);
      if (!sameText(first.column, at->column) || !sameText(first.arrow, at->arrow)) return false;
    }
  }
  return true;
}

constexpr bool everyBatchFieldIsInTheTable() {
  for (int field = 0; field < cMdfBatchField_count; ++field) {
    if (kindsFilling(static_cast<cMdfBatchField>(field)) == 0) return false;
  }
  return true;
}

// The batch columns come in enum order, so each kind's must rise in it.
constexpr bool everyKindInBatchOrder() {
  for (const KindColumns& kind : kKindColumns) {
    for (const TableColumn* at = kind.begin; at + 1 < kind.end; ++at) {
      if (at[0].field >= at[1].field) return false;
    }
  }
  return true;
}

static_assert(everyFieldHasOneDescription(),
              "a field shared by kinds must have one column name and one Arrow format");
static_assert(everyBatchFieldIsInTheTable(),
              "every batch column must be a field of some kind in cBusMsgKinds.h");
static_assert(everyKindInBatchOrder(),
              "cMdfBatchField must list each kind's columns in the kind's DataFrame order");

}  // namespace velquin::table

#endif
