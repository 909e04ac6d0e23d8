/*
 * Reads and writes an attachment block whose embedded bytes live inside the block itself. The link
 * and field tables cover the regular part; readEmbedded then takes the checksum, both sizes and
 * the bytes, and writeEmbedded puts them back in that same order. lengthOf must agree with what
 * these write, since all three share the one fixed length.
 */
#include "velquin/cMdfBlock_AT.h"

#include <cinttypes>

#include "mdf/cMdfBlockKind.h"

namespace {

using K = cMdfBlock_AT_t;

// 24 bytes of header, 32 of links, 8 of fields, 16 of checksum and two 8-byte sizes make 96.
constexpr uint64_t kFixedLength = 96;  // everything in front of the embedded bytes

bool readEmbedded(K* at, cSerializer* s, const cMdfBlockLinks&) {
  uint64_t embeddedSize = 0;
  bool ok = cSerializer_readRaw(s, at->md5, sizeof at->md5);
  ok = ok && cSerializer_readU64(s, &at->originalSize);
  ok = ok && cSerializer_readU64(s, &embeddedSize);
  // The embedded bytes lie inside the block; a size reaching beyond it would
  // take the blocks behind it for the attachment.
  if (ok && embeddedSize > at->header.length - kFixedLength) {
    return cMdfBlock_refuse(at, cReasonCode_malformed,
                            "%" PRIu64 " embedded bytes claimed, the block holds %" PRIu64,
                            embeddedSize, at->header.length - kFixedLength);
  }
  return ok && cSerializer_readCstr(s, &at->embedded, embeddedSize);
}

bool writeEmbedded(K* at, cSerializer* s) {
  // Taken from the bytes held, so the size written cannot disagree with them.
  const uint64_t embeddedSize = at->embedded.size();
  bool ok = cSerializer_writeCsview(s, reinterpret_cast<const char*>(at->md5), sizeof at->md5);
  // The call stands before ok, so later writes still run after a failure while the result stays
  // false.
  ok = cSerializer_writeU64(s, &at->originalSize) && ok;
  ok = cSerializer_writeU64(s, &embeddedSize) && ok;
  return cSerializer_writeCstrP(s, &at->embedded) && ok;
}

uint64_t lengthOf(K* at) { return kFixedLength + at->embedded.size(); }

constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::next(),
    cMdfLink<K>::single(&K::fileName, cMdfBlockKinds_text),
    cMdfLink<K>::single(&K::mimeType, cMdfBlockKinds_text),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
};
constexpr cMdfField<K> kFields[] = {&K::flags, &K::creatorIndex, cMdfField<K>::skip(4)};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind{kLinks, std::size(kLinks), kFields, std::size(kFields)};
  kind.afterFields = readEmbedded;
  kind.saveTail = writeEmbedded;
  kind.length = lengthOf;
  return kind;
}();
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(AT)

extern "C" cMdfBlock_t* cMdfBlock_AT_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_AT_t>(cMdfBlockType_AT, &kTable);
}
