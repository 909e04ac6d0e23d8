#include <memory>
#include <vector>

#include "mdf/cMdfStorage.h"
#include "velquin/cMdfRecordBytes.h"
#include "velquin/zf_log.h"

namespace {

constexpr uint64_t kCopyPiece = 1 << 20;

struct StreamCloser {
  void operator()(cIO_s* stream) const { cIO_close(stream); }
};

bool writeHeader(cMdfBlock_t* plain, cMdfBlockSaveContext* context, uint64_t payload) {
  plain->header.length = cMdfBlockHeader_size + payload;
  return cMdfBlock_writeHeaderAndLinks(plain, context, cMdfBlockLinks());
}

// Copies the bytes behind the header; returns how many were written.
uint64_t copyBytes(cIO_s* bytes, cIO_s* out) {
  std::vector<char> piece(kCopyPiece);
  uint64_t copied = 0;
  for (;;) {
    const int64_t got = cIO_read(bytes, piece.data(), piece.size());
    if (got <= 0) break;
    if (cIO_write(out, piece.data(), static_cast<uint64_t>(got)) != got) break;
    copied += static_cast<uint64_t>(got);
  }
  return copied;
}

}  // namespace

bool cMdfStorage_saveAsPlain(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  std::unique_ptr<cIO_s, StreamCloser> bytes(cMdfRecordBytes_open(block));
  if (!bytes) return false;
  const uint64_t loadedAt = block->offset;
  cMdfBlock_t plain{};
  plain.header = {cMdfRecordBytes_originalKind(block), 0, 0};
  plain.offset = context->nextOffset;
  block->offset = plain.offset;
  const uint64_t stated = cMdfRecordBytes_size(block);
  if (!writeHeader(&plain, context, stated)) return false;
  const uint64_t copied = copyBytes(bytes.get(), context->stream);
  // Bytes that could not be read (a block that does not inflate, a file cut
  // short) are left out: the written block holds what a reader got.
  if (copied != stated) {
    ZF_LOGW("##%s block at offset %lu: %lu of %lu bytes written back",
            cMdfBlockType_id(block->header.type) + 2, static_cast<unsigned long>(loadedAt),
            static_cast<unsigned long>(copied), static_cast<unsigned long>(stated));
    if (!writeHeader(&plain, context, copied)) return false;
  }
  context->nextOffset = (plain.offset + plain.header.length + 7) & ~uint64_t{7};
  return true;
}
