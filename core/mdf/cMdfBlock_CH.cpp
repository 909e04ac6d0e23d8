#include "velquin/cMdfBlock_CH.h"

#include "mdf/cMdfBlock_refuse.h"
#include "velquin/cSerializer.h"
#include "velquin/zf_log.h"

namespace {

enum Link { kNext, kChildren, kName, kComment, kFixedLinks };
constexpr uint64_t kFieldBytes = 8;
const cMdfBlockKinds kElementKinds[3] = {cMdfBlockKinds_of(cMdfBlockType_DG),
                                         cMdfBlockKinds_of(cMdfBlockType_CG),
                                         cMdfBlockKinds_of(cMdfBlockType_CN)};

bool loadElements(const cMdfBlockLinks& links, uint32_t count, cMdfBlockCache* cache,
                  cMdfBlock_CH_t* ch) {
  ch->elements.resize(3 * size_t{count});
  for (size_t i = 0; i < ch->elements.size(); ++i) {
    if (!cMdfBlock_loadReference(links[kFixedLinks + i], cache, &ch->elements[i],
                                 kElementKinds[i % 3])) {
      return false;
    }
  }
  return true;
}

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          cdeq_cMdfBlockP* list) {
  auto* ch = static_cast<cMdfBlock_CH_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  uint32_t elementCount = 0;
  if (!cMdfBlock_loadOwnLinksAtLeast(block, stream, header, kFixedLinks, &links, &fields) ||
      cIO_seek(stream, fields, cIO_seekDirection_start) != fields) {
    return false;
  }
  cSerializer s;
  cSerializer_ctor(&s, stream);
  if (!cSerializer_readU32(&s, &elementCount) || !cSerializer_readU8(&s, &ch->type)) return false;
  if (links.size() != kFixedLinks + 3 * uint64_t{elementCount}) {
    ZF_LOGE("Channel hierarchy at offset %lu has %lu links for %lu elements",
            static_cast<unsigned long>(block->offset), static_cast<unsigned long>(links.size()),
            static_cast<unsigned long>(elementCount));
    return cMdfBlock_refuse(block, cReasonCode_malformed, "%zu links for %u elements", links.size(),
                            unsigned{elementCount});
  }
  return cMdfBlock_loadChainInto(stream, links[kNext], cache, list) &&
         cMdfBlock_loadChainOfKind(stream, links[kChildren], cache, &ch->children,
                                   cMdfBlockType_CH) &&
         cMdfBlock_loadLinkInto(stream, links[kName], cache, &ch->name, cMdfBlockKinds_text) &&
         cMdfBlock_loadLinkInto(stream, links[kComment], cache, &ch->comment,
                                cMdfBlockKinds_textOrMetadata) &&
         loadElements(links, elementCount, cache, ch);
}

void place(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  auto* ch = static_cast<cMdfBlock_CH_t*>(block);
  block->header.linkCount = kFixedLinks + ch->elements.size();
  cMdfBlock_placeSized(block, context,
                       cMdfBlockHeader_size + 8 * block->header.linkCount + kFieldBytes);
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next) {
  auto* ch = static_cast<cMdfBlock_CH_t*>(block);
  cMdfBlock_placeOnce(block, context);
  cMdfBlockLinks links(kFixedLinks, 0);
  links[kNext] = cMdfBlock_nextLink(next);
  links[kChildren] = cMdfBlock_saveChain(ch->children, context);
  links[kName] = cMdfBlock_saveLink(ch->name, context);
  links[kComment] = cMdfBlock_saveLink(ch->comment, context);
  for (cMdfBlockReference& element : ch->elements) {
    links.push_back(cMdfBlock_referenceLink(&element, context));
  }
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer s;
  cSerializer_ctor(&s, context->stream);
  const uint32_t elementCount = static_cast<uint32_t>(ch->elements.size() / 3);
  bool ok = cSerializer_writeU32(&s, &elementCount);
  ok = cSerializer_writeU8(&s, &ch->type) && ok;
  return cMdfBlock_writeReserved(&s, 3) && ok;
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_CH_t>, nullptr, place};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(CH)

extern "C" cMdfBlock_t* cMdfBlock_CH_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_CH_t>(cMdfBlockType_CH, &kTable);
}
