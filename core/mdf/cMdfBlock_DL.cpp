#include "velquin/cMdfBlock_DL.h"

#include "mdf/cMdfStorage.h"
#include "velquin/cReason.h"
#include "velquin/cSerializer.h"

namespace {

enum Link { kNext, kFirstBlock };
constexpr uint8_t kFlagEqualLength = 1;

constexpr cMdfBlockKinds kListed = cMdfBlockKinds_of(cMdfBlockType_DT) |
                                   cMdfBlockKinds_of(cMdfBlockType_SD) |
                                   cMdfBlockKinds_of(cMdfBlockType_DZ);

bool refuse(const cMdfBlock_t* block, const char* cause) {
  return cReason_setBlock(cReasonCode_malformed, "##DL", block->offset, "%s", cause);
}

bool readFields(cMdfBlock_DL_t* dl, cIO_s* stream, uint32_t* count) {
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  if (!cSerializer_readU8(&serializer, &dl->flags) || !cSerializer_skip(&serializer, 3) ||
      !cSerializer_readU32(&serializer, count)) {
    return false;
  }
  // Without equal lengths the list states each block's offset in the bytes;
  // the blocks' own lengths say the same, and those are what is read.
  return (dl->flags & kFlagEqualLength) == 0 || cSerializer_readU64(&serializer, &dl->equalLength);
}

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          bool inChain) {
  auto* dl = static_cast<cMdfBlock_DL_t*>(block);
  if (header->linkCount < 1) return refuse(block, "it has no link to a next list");
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinks(block, stream, header, header->linkCount, &links, &fields)) {
    return refuse(block, "its links are cut short");
  }
  if (cIO_seek(stream, fields, cIO_seekDirection_start) != fields) return false;
  uint32_t count = 0;
  if (!readFields(dl, stream, &count)) return refuse(block, "its fields are cut short");
  if (count != header->linkCount - 1) {
    return refuse(block, "the number of blocks it states differs from its links");
  }
  // Reached through a data link this is the first list, which holds the
  // chain behind it; the loader walks that chain into its list.
  if (!inChain && !cMdfBlock_followChain(cache, links[kNext], &dl->following, cMdfBlockType_DL)) {
    return false;
  }
  dl->blocks.resize(links.size() - kFirstBlock);
  for (size_t i = kFirstBlock; i < links.size(); ++i) {
    if (links[i] == cMdfBlock_noLink) return refuse(block, "it lists a block at offset 0");
    if (!cMdfBlock_followLink(cache, links[i], &dl->blocks[i - kFirstBlock], kListed)) return false;
  }
  return true;
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t*) {
  return cMdfStorage_saveAsPlain(block, context);
}

// A data list's first link is the next list of its chain.
const cMdfBlock_vtable_t kTable = {
    load, save, cMdfBlock_destroy<cMdfBlock_DL_t>, nullptr, nullptr, nullptr, true};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(DL)

extern "C" cMdfBlock_t* cMdfBlock_DL_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_DL_t>(cMdfBlockType_DL, &kTable);
}
