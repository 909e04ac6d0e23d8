/*
 * Turns the header at the stream's position into a heap record, and writes one back from a block.
 * Loading classifies the leading id, then tests length and link count before it allocates
 * anything. On success the stream stands behind the header, except for the identification block,
 * where it is back at the block's start. Ids and smallest lengths come from the same table of
 * kinds in both directions.
 */
#include "velquin/cMdfBlockHeader.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mdf/cMdfBlock_kinds.h"
#include "mdf/cMdfBlock_refuse.h"
#include "mdf/cMdfForeignData.h"
#include "velquin/cMdfBlock.h"
#include "velquin/zf_log.h"

namespace {

// Goes from the highest byte down, so the result does not depend on the host's byte order: 40 01
// and six zero bytes (hex) give 320.
uint64_t readLE64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void writeLE64(unsigned char* bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The order matters: the identification block is tested between the two
// groups of four-character ids.
cMdfBlockType_t classify(const unsigned char* bytes) {
  // Every kind listed needs a row in the table of kinds, as the lookup's result is dereferenced
  // unchecked.
  static const cMdfBlockType_t kFirst[] = {
      cMdfBlockType_CC, cMdfBlockType_CG, cMdfBlockType_CN, cMdfBlockType_DG, cMdfBlockType_DT,
      cMdfBlockType_FH, cMdfBlockType_HD, cMdfBlockType_DL, cMdfBlockType_DZ, cMdfBlockType_HL};
  static const cMdfBlockType_t kLast[] = {
      cMdfBlockType_MD, cMdfBlockType_SD, cMdfBlockType_SI, cMdfBlockType_TX, cMdfBlockType_EV,
      cMdfBlockType_AT, cMdfBlockType_CH, cMdfBlockType_SR, cMdfBlockType_RD, cMdfBlockType_CA};
  for (cMdfBlockType_t type : kFirst) {
    if (std::memcmp(bytes, cMdfBlock_findKind(type)->id, 4) == 0) return type;
  }
  if (std::memcmp(bytes, "UnFinMF ", 8) == 0 || std::memcmp(bytes, "MDF     ", 8) == 0) {
    return cMdfBlockType_ID;
  }
  for (cMdfBlockType_t type : kLast) {
    if (std::memcmp(bytes, cMdfBlock_findKind(type)->id, 4) == 0) return type;
  }
  return cMdfBlockType_none;
}

}  // namespace

extern "C" {

// The caller owns the record and releases it with cMdfBlockHeader_dtor.
cMdfBlockHeader* cMdfBlockHeader_load(cIO_s* stream) {
  if (!stream) return nullptr;
  // Taken before the read moves the position, so that refusals name the block's start.
  const uint64_t offset = static_cast<uint64_t>(cIO_tell(stream));
  unsigned char bytes[cMdfBlockHeader_size];
  const int64_t got = cIO_read(stream, bytes, sizeof bytes);
  if (got != static_cast<int64_t>(sizeof bytes)) {
    cMdf_refuseShortHeader(offset, got < 0 ? 0 : static_cast<size_t>(got));
    return nullptr;
  }
  const cMdfBlockType_t type = classify(bytes);
  if (type == cMdfBlockType_none) {
    // File bytes become text here: escaped, so no reader of the log trips on them.
    char name[4 * 8 + 1];
    // The id ends at its first zero byte or after eight bytes, as it need not be terminated.
    cReason_escape(name, sizeof name, bytes, ::strnlen(reinterpret_cast<const char*>(bytes), 8));
    ZF_LOGE("Unable to load block header for type %s (at offset 0x%llx)", name,
            static_cast<unsigned long long>(offset));
    cMdf_refuseUnknownId(offset, bytes, sizeof bytes);
    return nullptr;
  }
  // Length 64 and no links hold for the identification block; other kinds overwrite both below.
  cMdfBlockHeader header{type, 64, 0};
  if (type == cMdfBlockType_ID) {
    cIO_seek(stream, -static_cast<int64_t>(sizeof bytes), cIO_seekDirection_current);
  } else {
    header.length = readLE64(bytes + 8);
    // The count is bounded by division first because the product could wrap: 2^61 links times 8 is
    // 0 in 64 bits, and the length test would then pass.
    header.linkCount = readLE64(bytes + 16);
    // A length that cannot even hold the links makes every size derived from
    // it meaningless; such a block cannot be loaded.
    if (header.linkCount > (UINT64_MAX - cMdfBlockHeader_size) / 8 ||
        header.length < cMdfBlockHeader_size + 8 * header.linkCount) {
      cMdfBlock_refuseAt(type, offset, cReasonCode_malformed,
                         "length %" PRIu64 " cannot hold its %" PRIu64 " links", header.length,
                         header.linkCount);
      return nullptr;
    }
    // Nor can a block shorter than the smallest of its kind: its fields would
    // be read from behind its end, and saving it would overwrite the block
    // placed right behind it.
    if (header.length < cMdfBlock_findKind(type)->smallest.length) {
      cMdfBlock_refuseAt(type, offset, cReasonCode_malformed,
                         "length %" PRIu64 " is below the %" PRIu64 " bytes of the kind",
                         header.length, cMdfBlock_findKind(type)->smallest.length);
      return nullptr;
    }
  }
  auto* record = static_cast<cMdfBlockHeader*>(std::malloc(sizeof(cMdfBlockHeader)));
  if (!record) return nullptr;
  *record = header;
  return record;
}

void cMdfBlockHeader_dtor(cMdfBlockHeader* header) { std::free(header); }

// Takes length and link count as they stand in the block, so both must be final by now. An
// identification block writes nothing here.
void cMdfBlockHeader_save(const cMdfBlock_t* block, cIO_s* stream) {
  if (!block || !stream) return;
  const cMdfBlockKindRow* row = cMdfBlock_findKind(block->header.type);
  if (!row || block->header.type == cMdfBlockType_ID) return;
  unsigned char bytes[cMdfBlockHeader_size] = {0};
  std::memcpy(bytes, row->id, 4);
  writeLE64(bytes + 8, block->header.length);
  writeLE64(bytes + 16, block->header.linkCount);
  cIO_write(stream, bytes, sizeof bytes);
}

// The subtraction is unsigned: it relies on a length that covers header and links, as load
// ensures, and would wrap otherwise.
uint64_t cMdfBlockHeader_getDataSize(const cMdfBlockHeader* header) {
  return header->length - cMdfBlockHeader_size - 8 * header->linkCount;
}

// The result points into the table's row, so it must not be freed.
const cMdfBlockHeader* cMdfBlockHeader_getTemplate(cMdfBlockType_t type) {
  const cMdfBlockKindRow* row = cMdfBlock_findKind(type);
  return row ? &row->smallest : nullptr;
}

const char* cMdfBlockType_id(cMdfBlockType_t type) {
  const cMdfBlockKindRow* row = cMdfBlock_findKind(type);
  return row ? row->id : "";
}

}  // extern "C"
