// ##TX and ##MD blocks: one string, handled by the same code.
#include "velquin/cMdfBlock_TX.h"

#include "mdf/cMdfBlock_refuse.h"
#include "velquin/cSerializer.h"

namespace {

// Both kinds share this code, and Kind only selects the record cast to. A block without data loads
// as an empty text, and text without a zero byte is taken whole.
template <class Kind>
bool loadText(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache*, const cMdfBlockHeader* header,
              bool) {
  auto* text = static_cast<Kind*>(block);
  if (header->linkCount != 0) return cMdfBlock_refuse(block, cReasonCode_malformed, "has links");
  block->header = *header;
  const uint64_t dataSize = cMdfBlockHeader_getDataSize(header);
  if (dataSize == 0) return true;
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  std::string section;
  if (!cSerializer_readCstr(&serializer, &section, dataSize)) return false;
  // Writers pad names and comments with zeros to a multiple of 8: the text
  // ends at the first zero byte.
  text->text.assign(section, 0, section.find('\0'));
  return true;
}

template <class Kind>
bool saveText(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t*) {
  auto* text = static_cast<Kind*>(block);
  // The stated length includes one closing zero but no padding: "Speed" gives 24 + 5 + 1 = 30.
  block->header.length = cMdfBlockHeader_size + text->text.size() + 1;
  block->header.linkCount = 0;
  // Has to come before the writes: it sets the block's offset and the nextOffset from which the
  // padding is worked out.
  cMdfBlock_place(block, context, true);
  if (!cMdfBlock_writeHeaderAndLinks(block, context, cMdfBlockLinks())) return false;
  // If a block of length 30 has its successor 32 bytes on, 2 bytes are padding and 3 zeros follow
  // the text.
  const uint64_t padding = context->nextOffset - block->offset - block->header.length;
  cSerializer serializer;
  cSerializer_ctor(&serializer, context->stream);
  bool ok = cSerializer_writeCstrP(&serializer, &text->text);
  return cMdfBlock_writeReserved(&serializer, 1 + padding) && ok;
}

const cMdfBlock_vtable_t kTableTX = {loadText<cMdfBlock_TX_t>, saveText<cMdfBlock_TX_t>,
                                     cMdfBlock_destroy<cMdfBlock_TX_t>, nullptr};
const cMdfBlock_vtable_t kTableMD = {loadText<cMdfBlock_MD_t>, saveText<cMdfBlock_MD_t>,
                                     cMdfBlock_destroy<cMdfBlock_MD_t>, nullptr};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(TX)
CMDFBLOCK_DEFINE_VIEWS(MD)

extern "C" {

cMdfBlock_t* cMdfBlock_TX_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_TX_t>(cMdfBlockType_TX, &kTableTX);
}

cMdfBlock_t* cMdfBlock_MD_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_MD_t>(cMdfBlockType_MD, &kTableMD);
}

}  // extern "C"

// The view borrows the block's string, so the block has to outlive it. A block of another kind
// gives an empty view.
std::string_view cMdfBlock_getText(const cMdfBlock_t* block) {
  if (const cMdfBlock_TX_t* text = cMdfBlock_t_to_cMdfBlock_TX_t(block)) return text->text;
  if (const cMdfBlock_MD_t* text = cMdfBlock_t_to_cMdfBlock_MD_t(block)) return text->text;
  return {};
}
