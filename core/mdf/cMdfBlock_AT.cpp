#include "velquin/cMdfBlock_AT.h"

#include <cinttypes>

#include "mdf/cMdfBlock_refuse.h"
#include "velquin/cSerializer.h"

namespace {

enum Link { kNext, kFileName, kMimeType, kComment, kLinkCount };
constexpr uint64_t kFixedLength = 96;  // everything in front of the embedded bytes

bool readFields(cMdfBlock_AT_t* at, cIO_s* stream) {
  cSerializer s;
  cSerializer_ctor(&s, stream);
  uint64_t embeddedSize = 0;
  bool ok = cSerializer_readU16(&s, &at->flags);
  ok = ok && cSerializer_readU16(&s, &at->creatorIndex);
  ok = ok && cSerializer_skip(&s, 4);
  ok = ok && cSerializer_readRaw(&s, at->md5, sizeof at->md5);
  ok = ok && cSerializer_readU64(&s, &at->originalSize);
  ok = ok && cSerializer_readU64(&s, &embeddedSize);
  // The embedded bytes lie inside the block; a size reaching beyond it would
  // take the blocks behind it for the attachment.
  if (ok && embeddedSize > at->header.length - kFixedLength) {
    return cMdfBlock_refuse(at, cReasonCode_malformed,
                            "%" PRIu64 " embedded bytes claimed, the block holds %" PRIu64,
                            embeddedSize, at->header.length - kFixedLength);
  }
  return ok && cSerializer_readCstr(&s, &at->embedded, embeddedSize);
}

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          cdeq_cMdfBlockP* list) {
  auto* at = static_cast<cMdfBlock_AT_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinks(block, stream, header, kLinkCount, &links, &fields) ||
      !cMdfBlock_loadChainInto(stream, links[kNext], cache, list) ||
      !cMdfBlock_loadLinkInto(stream, links[kFileName], cache, &at->fileName,
                              cMdfBlockKinds_text) ||
      !cMdfBlock_loadLinkInto(stream, links[kMimeType], cache, &at->mimeType,
                              cMdfBlockKinds_text) ||
      !cMdfBlock_loadLinkInto(stream, links[kComment], cache, &at->comment,
                              cMdfBlockKinds_textOrMetadata)) {
    return false;
  }
  if (cIO_seek(stream, fields, cIO_seekDirection_start) != fields) return false;
  return readFields(at, stream);
}

void place(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  auto* at = static_cast<cMdfBlock_AT_t*>(block);
  cMdfBlock_placeSized(block, context, kFixedLength + at->embedded.size());
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next) {
  auto* at = static_cast<cMdfBlock_AT_t*>(block);
  cMdfBlock_placeOnce(block, context);
  cMdfBlockLinks links(kLinkCount, 0);
  links[kNext] = cMdfBlock_nextLink(next);
  links[kFileName] = cMdfBlock_saveLink(at->fileName, context);
  links[kMimeType] = cMdfBlock_saveLink(at->mimeType, context);
  links[kComment] = cMdfBlock_saveLink(at->comment, context);
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer s;
  cSerializer_ctor(&s, context->stream);
  const uint64_t embeddedSize = at->embedded.size();
  bool ok = cSerializer_writeU16(&s, &at->flags);
  ok = cSerializer_writeU16(&s, &at->creatorIndex) && ok;
  ok = cMdfBlock_writeReserved(&s, 4) && ok;
  ok = cSerializer_writeCsview(&s, reinterpret_cast<const char*>(at->md5), sizeof at->md5) && ok;
  ok = cSerializer_writeU64(&s, &at->originalSize) && ok;
  ok = cSerializer_writeU64(&s, &embeddedSize) && ok;
  return cSerializer_writeCstrP(&s, &at->embedded) && ok;
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_AT_t>, nullptr, place};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(AT)

extern "C" cMdfBlock_t* cMdfBlock_AT_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_AT_t>(cMdfBlockType_AT, &kTable);
}
