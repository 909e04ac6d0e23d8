// The schema of the batches: a struct of the selected kinds' columns.
#include <memory>
#include <new>

#include "arrowColumns.h"
#include "batchFields.h"
#include "velquin/cMdfArrow.h"

namespace arrowColumns {

const char* const kKindNames[4] = {"CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame",
                                   "LIN_Frame"};

// Columns come in a fixed order: time, then Source if asked for, Kind if several kinds are
// selected, then the fields in enum order. Bit n of kinds selects the record type whose value is
// n.
std::vector<Column> of(uint32_t kinds) {
  const bool withSource = (kinds & cMdfBatch_sourceColumn) != 0;
  // The source flag is taken off first, so that the test for several kinds below counts kind bits
  // only.
  kinds &= cMdfBatch_everyKind;
  std::vector<Column> columns;
  const velquin::table::TableColumn time = velquin::table::kTimeColumn;
  // Columns that no batch field backs carry cMdfBatchField_count as their field, one past the last
  // real one.
  columns.push_back({time.column, time.arrow, Source::time, cMdfBatchField_count, true});
  if (withSource) columns.push_back({"Source", "i", Source::source, cMdfBatchField_count, false});
  // Clearing the lowest set bit leaves something only when two or more are set: 0110 & 0101 gives
  // 0100, while 0100 & 0011 gives 0. With a single kind the column would be constant and is left
  // out.
  if ((kinds & (kinds - 1)) != 0) {
    columns.push_back({"Kind", "c", Source::kind, cMdfBatchField_count, false});
  }
  for (int at = 0; at < cMdfBatchField_count; ++at) {
    const velquin::table::TableColumn column =
        velquin::table::columnOf(static_cast<cMdfBatchField>(at));
    // A field gets a column if at least one selected kind has it, and is nullable unless all of
    // them do. With two kinds selected and one having the field, some is true and every is false:
    // a nullable column.
    bool some = false, every = true;
    for (int type = cMdfRecord_type_CAN_DataFrame; type <= cMdfRecord_type_LIN_Frame; ++type) {
      if (!((kinds >> type) & 1u)) continue;
      const bool has = cMdfBatch_hasField(static_cast<cMdfRecord_type>(type), column.field);
      some |= has;
      every &= has;
    }
    if (some) columns.push_back({column.column, column.arrow, Source::field, column.field, !every});
  }
  return columns;
}

}  // namespace arrowColumns

namespace {

using SchemaOwned = arrowColumns::OwnedNodes<ArrowSchema>;

// Frees what the node owns, not the node itself; a null release is the interface's mark of a
// released schema.
void releaseSchema(ArrowSchema* schema) {
  delete static_cast<SchemaOwned*>(schema->private_data);
  schema->release = nullptr;
}

// A node whose format and name are literals; it takes the children and the
// dictionary.
void makeNode(ArrowSchema* out, const char* format, const char* name, int64_t flags,
              std::unique_ptr<SchemaOwned> owned) {
  out->format = format;
  out->name = name;
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<int64_t>(owned->children.size());
  // This points into the vector held by owned, which must not grow once the node is made.
  out->children = owned->children.empty() ? nullptr : owned->children.data();
  out->dictionary = owned->dictionary;
  out->release = releaseSchema;
  // Comes last, since the lines above still read through owned.
  out->private_data = owned.release();
}

ArrowSchema* columnSchema(const arrowColumns::Column& column) {
  auto node = std::make_unique<ArrowSchema>();
  auto owned = std::make_unique<SchemaOwned>();
  if (column.source == arrowColumns::Source::kind) {
    // A dictionary-encoded column has the index type as its own format ("c", int8) and the type of
    // the values in its dictionary ("u", UTF-8 strings).
    auto names = std::make_unique<ArrowSchema>();
    makeNode(names.get(), "u", nullptr, 0, std::make_unique<SchemaOwned>());
    owned->dictionary = names.release();
  }
  makeNode(node.get(), column.format, column.name, column.nullable ? ARROW_FLAG_NULLABLE : 0,
           std::move(owned));
  return node.release();
}

}  // namespace

extern "C" bool cMdfArrow_exportSchema(uint32_t kinds, ArrowSchema* out) {
  if ((kinds & cMdfBatch_everyKind) == 0) return false;
  try {
    auto owned = std::make_unique<SchemaOwned>();
    ArrowSchema staging{};
    for (const arrowColumns::Column& column : arrowColumns::of(kinds)) {
      // Room is made before the child exists: push_back then cannot throw and lose the raw pointer
      // that columnSchema returns.
      owned->children.reserve(owned->children.size() + 1);
      owned->children.push_back(columnSchema(column));
    }
    // Built in a local, so that on failure *out is left untouched.
    makeNode(&staging, "+s", "", 0, std::move(owned));
    *out = staging;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
