// One batch as a struct array. The integer columns, the time stamps and the
// payload are lent from the batch, which every array of it keeps alive (a
// consumer may keep a single column and release the rest); flags and
// validity are packed into bitmaps, the kinds narrowed to dictionary indices.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "arrowColumns.h"
#include "velquin/cMdfArrow.h"

namespace {

using arrowColumns::Column;
using arrowColumns::Source;

// A buffer of no bytes still gets an address: some consumers read a null
// data pointer as an absent buffer.
const uint64_t kNoBytes[1] = {0};

const void* addressOf(const void* data) { return data ? data : kNoBytes; }

struct ArrayOwned : arrowColumns::OwnedNodes<ArrowArray> {
  std::shared_ptr<const cMdfBatch> batch;
  std::vector<std::vector<uint8_t>> made;  // bitmaps and indices
  std::vector<const void*> buffers;
  const void* keep(std::vector<uint8_t> bytes) {
    made.push_back(std::move(bytes));
    return addressOf(made.back().data());
  }
};

void releaseArray(ArrowArray* array) {
  delete static_cast<ArrayOwned*>(array->private_data);
  array->release = nullptr;
}

void makeNode(ArrowArray* out, int64_t length, int64_t nullCount,
              std::unique_ptr<ArrayOwned> owned) {
  out->length = length;
  out->null_count = nullCount;
  out->offset = 0;
  out->n_buffers = static_cast<int64_t>(owned->buffers.size());
  out->buffers = owned->buffers.data();
  out->n_children = static_cast<int64_t>(owned->children.size());
  out->children = owned->children.empty() ? nullptr : owned->children.data();
  out->dictionary = owned->dictionary;
  out->release = releaseArray;
  out->private_data = owned.release();
}

// Bit i set where set(i): the interface's bitmaps, least significant bit
// first.
template <class Set>
std::vector<uint8_t> bitmap(size_t rows, Set set) {
  std::vector<uint8_t> bits((rows + 7) / 8, 0);
  for (size_t row = 0; row < rows; ++row) {
    bits[row >> 3] |= static_cast<uint8_t>(set(row) ? 1u << (row & 7) : 0u);
  }
  return bits;
}

// The same for flags of 0 or 1 a byte, eight at a time: the multiplication
// gathers the low bit of byte i into bit 56 + i.
std::vector<uint8_t> packedFlags(const std::vector<uint8_t>& flags, size_t rows) {
  std::vector<uint8_t> bits((rows + 7) / 8, 0);
  size_t row = 0;
  for (; row + 8 <= rows; row += 8) {
    uint64_t eight;
    std::memcpy(&eight, flags.data() + row, sizeof eight);
    eight &= 0x0101010101010101ull;
    bits[row >> 3] = static_cast<uint8_t>((eight * 0x0102040810204080ull) >> 56);
  }
  for (; row < rows; ++row) {
    bits[row >> 3] |= static_cast<uint8_t>((flags[row] & 1u) << (row & 7));
  }
  return bits;
}

const std::vector<uint8_t>* flagsOf(const cMdfBatch& batch, cMdfBatchField field) {
  switch (field) {
    case cMdfBatchField_ide:
      return &batch.ide;
    case cMdfBatchField_dir:
      return &batch.dir;
    case cMdfBatchField_edl:
      return &batch.edl;
    case cMdfBatchField_esi:
      return &batch.esi;
    case cMdfBatchField_brs:
      return &batch.brs;
    default:
      return nullptr;
  }
}

const void* valuesOf(const cMdfBatch& batch, cMdfBatchField field) {
  switch (field) {
    case cMdfBatchField_busChannel:
      return batch.busChannel.data();
    case cMdfBatchField_id:
      return batch.id.data();
    case cMdfBatchField_dlc:
      return batch.dlc.data();
    case cMdfBatchField_dataLength:
      return batch.dataLength.data();
    case cMdfBatchField_errorType:
      return batch.errorType.data();
    default:
      return batch.receivedDataBytesCount.data();
  }
}

// The kind names: one array for every batch, in static storage.
void kindNames(ArrowArray* out) {
  struct Names {
    int32_t offsets[5] = {0};
    std::string text;
  };
  static const Names names = [] {
    Names made;
    for (int kind = 0; kind < 4; ++kind) {
      made.text += arrowColumns::kKindNames[kind];
      made.offsets[kind + 1] = static_cast<int32_t>(made.text.size());
    }
    return made;
  }();
  auto owned = std::make_unique<ArrayOwned>();
  owned->buffers = {nullptr, names.offsets, names.text.data()};
  makeNode(out, 4, 0, std::move(owned));
}

// The validity of a column and its count of nulls; no bitmap when none.
int64_t addValidity(const Column& column, const cMdfBatch& batch, ArrayOwned& owned) {
  size_t present = batch.rows;
  std::vector<uint8_t> bits;
  if (column.source == Source::time) {
    bits = bitmap(batch.rows, [&](size_t row) { return batch.timeNs[row] != cMdfBatch_noTime; });
  } else if (column.source == Source::field && column.nullable) {
    bits = bitmap(batch.rows, [&](size_t row) {
      return cMdfBatch_hasField(static_cast<cMdfRecord_type>(batch.kind[row]), column.field);
    });
  }
  if (!bits.empty()) {
    present = 0;
    for (uint8_t byte : bits) present += static_cast<size_t>(__builtin_popcount(byte));
  }
  if (present == batch.rows) {
    owned.buffers.push_back(nullptr);
    return 0;
  }
  owned.buffers.push_back(owned.keep(std::move(bits)));
  return static_cast<int64_t>(batch.rows - present);
}

ArrowArray* columnArray(const Column& column, const std::shared_ptr<const cMdfBatch>& shared) {
  const cMdfBatch& batch = *shared;
  auto node = std::make_unique<ArrowArray>();
  auto owned = std::make_unique<ArrayOwned>();
  owned->batch = shared;
  const int64_t nulls = addValidity(column, batch, *owned);
  switch (column.source) {
    case Source::time:
      owned->buffers.push_back(addressOf(batch.timeNs.data()));
      break;
    case Source::source:
      owned->buffers.push_back(addressOf(batch.source.data()));
      break;
    case Source::kind: {
      std::vector<uint8_t> indices(batch.kind);
      for (uint8_t& index : indices) index = static_cast<uint8_t>(index - 1);
      owned->buffers.push_back(owned->keep(std::move(indices)));
      auto names = std::make_unique<ArrowArray>();
      kindNames(names.get());
      owned->dictionary = names.release();
      break;
    }
    case Source::field:
      if (column.field == cMdfBatchField_dataBytes) {
        owned->buffers.push_back(addressOf(batch.payloadOffsets.data()));
        owned->buffers.push_back(addressOf(batch.payload.data()));
      } else if (const std::vector<uint8_t>* flags = flagsOf(batch, column.field)) {
        owned->buffers.push_back(owned->keep(packedFlags(*flags, batch.rows)));
      } else {
        owned->buffers.push_back(addressOf(valuesOf(batch, column.field)));
      }
      break;
  }
  makeNode(node.get(), static_cast<int64_t>(batch.rows), nulls, std::move(owned));
  return node.release();
}

// Whether the column lends the batch's vector of the field as it is.
bool lends(const Column& column, cMdfBatchField field) {
  const bool flag = field == cMdfBatchField_ide || field == cMdfBatchField_dir ||
                    field == cMdfBatchField_edl || field == cMdfBatchField_esi ||
                    field == cMdfBatchField_brs;
  return column.source == Source::field && column.field == field && !flag;
}

// Frees the vectors no array lends once the arrays are made (the flags were
// packed, the kinds narrowed): the memory goes back to the allocator for the
// next batch, instead of the next batch faulting in fresh pages.
void dropUnlent(cMdfBatch& batch, const std::vector<Column>& columns) {
  const auto lent = [&](cMdfBatchField field) {
    for (const Column& column : columns) {
      if (lends(column, field)) return true;
    }
    return false;
  };
  const struct {
    cMdfBatchField field;
    std::vector<uint8_t>* values;
  } bytes[] = {{cMdfBatchField_busChannel, &batch.busChannel},
               {cMdfBatchField_dlc, &batch.dlc},
               {cMdfBatchField_dataLength, &batch.dataLength},
               {cMdfBatchField_errorType, &batch.errorType},
               {cMdfBatchField_receivedDataByteCount, &batch.receivedDataBytesCount},
               {cMdfBatchField_ide, &batch.ide},
               {cMdfBatchField_dir, &batch.dir},
               {cMdfBatchField_edl, &batch.edl},
               {cMdfBatchField_esi, &batch.esi},
               {cMdfBatchField_brs, &batch.brs}};
  for (const auto& column : bytes) {
    if (!lent(column.field)) std::vector<uint8_t>().swap(*column.values);
  }
  std::vector<uint8_t>().swap(batch.kind);
  std::vector<uint8_t>().swap(batch.remote);
  if (!lent(cMdfBatchField_id)) std::vector<uint32_t>().swap(batch.id);
}

}  // namespace

bool cMdfArrow_exportBatch(std::unique_ptr<cMdfBatch> batch, uint32_t kinds, ArrowArray* out) {
  if (!batch) return false;
  try {
    if (batch->payloadOffsets.empty()) batch->payloadOffsets.assign(1, 0);
    cMdfBatch& columnsOf = *batch;
    const std::shared_ptr<const cMdfBatch> shared(std::move(batch));
    auto owned = std::make_unique<ArrayOwned>();
    owned->buffers = {nullptr};
    const std::vector<Column> columns = arrowColumns::of(kinds);
    for (const Column& column : columns) {
      owned->children.reserve(owned->children.size() + 1);
      owned->children.push_back(columnArray(column, shared));
    }
    dropUnlent(columnsOf, columns);
    ArrowArray staging{};
    makeNode(&staging, static_cast<int64_t>(shared->rows), 0, std::move(owned));
    *out = staging;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
