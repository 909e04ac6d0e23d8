/*
 * Reads the ##HL block, which stands in front of a chain of ##DL lists and states how their data
 * is compressed. A save does not write the block back as such: it hands it to
 * cMdfStorage_saveAsPlain, as the other storage blocks do.
 */
#include "velquin/cMdfBlock_HL.h"

#include "mdf/cMdfStorage.h"
#include "velquin/cReason.h"
#include "velquin/cSerializer.h"

namespace {

enum Link { kFirstList, kLinkCount };

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          bool) {
  auto* hl = static_cast<cMdfBlock_HL_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinks(block, stream, header, kLinkCount, &links, &fields)) {
    return cReason_setBlock(cReasonCode_malformed, "##HL", block->offset,
                            "it does not have exactly one link");
  }
  if (!cMdfBlock_followLink(cache, links[kFirstList], &hl->firstList,
                            cMdfBlockKinds_of(cMdfBlockType_DL), &hl->firstListCutOff)) {
    return false;
  }
  // Following the link may load the list from the same stream and move its position, so reading
  // returns to the fields, whose place was noted before.
  if (cIO_seek(stream, fields, cIO_seekDirection_start) != fields) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  return cSerializer_readU16(&serializer, &hl->flags) &&
         cSerializer_readU8(&serializer, &hl->zipType);
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t*) {
  return cMdfStorage_saveAsPlain(block, context);
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_HL_t>, nullptr};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(HL)

extern "C" cMdfBlock_t* cMdfBlock_HL_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_HL_t>(cMdfBlockType_HL, &kTable);
}
