#include <cstddef>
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

bool seekTo(cIO_s* stream, uint64_t position) {
  return position <= static_cast<uint64_t>(INT64_MAX) &&
         cIO_seek(stream, static_cast<int64_t>(position), cIO_seekDirection_start) ==
             static_cast<int64_t>(position);
}

// Copies the bytes behind the header; returns how many were written. Damaged
// compressed blocks are left out as reads skip them: with a record length,
// the record cut by the damage goes too and copying goes on at the first
// whole record behind it; without one, at the block behind it.
uint64_t copyBytes(cIO_s* bytes, cIO_s* out, uint64_t recordLength) {
  std::vector<char> piece(kCopyPiece);
  std::vector<char> held;  // bytes of a record not yet whole
  uint64_t position = 0;
  uint64_t copied = 0;
  const auto write = [&](const char* data, uint64_t count) {
    if (count == 0) return true;
    if (cIO_write(out, data, count) != static_cast<int64_t>(count)) return false;
    copied += count;
    return true;
  };
  for (;;) {
    const int64_t got = cIO_read(bytes, piece.data(), piece.size());
    if (got > 0) {
      const uint64_t arrived = static_cast<uint64_t>(got);
      position += arrived;
      held.insert(held.end(), piece.data(), piece.data() + arrived);
      const uint64_t partial = recordLength ? position % recordLength : 0;
      const uint64_t whole = held.size() > partial ? held.size() - partial : 0;
      if (!write(held.data(), whole)) return copied;
      held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(whole));
      continue;
    }
    uint64_t behind = cMdfRecordBytes_resumeAfter(bytes, position, position + 1);
    if (behind == UINT64_MAX) break;
    held.clear();
    if (recordLength && behind % recordLength) {
      const uint64_t into = behind % recordLength;
      behind =
          behind > UINT64_MAX - (recordLength - into) ? UINT64_MAX : behind + (recordLength - into);
    }
    if (!seekTo(bytes, behind)) break;
    position = behind;
  }
  write(held.data(), held.size());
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
  const auto length = context->recordLengths.find(block);
  const uint64_t copied = copyBytes(bytes.get(), context->stream,
                                    length == context->recordLengths.end() ? 0 : length->second);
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
