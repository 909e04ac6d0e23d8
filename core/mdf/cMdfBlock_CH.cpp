#include "velquin/cMdfBlock_CH.h"

#include "mdf/cMdfBlockKind.h"
#include "velquin/zf_log.h"

namespace {

using K = cMdfBlock_CH_t;

constexpr uint64_t kFixedLinks = 4;
constexpr uint64_t kFieldBytes = 8;
const cMdfBlockKinds kElementKinds[3] = {cMdfBlockKinds_of(cMdfBlockType_DG),
                                         cMdfBlockKinds_of(cMdfBlockType_CG),
                                         cMdfBlockKinds_of(cMdfBlockType_CN)};

// Behind the four links every hierarchy has come three references per
// element; the element count among the fields says how many.
bool loadElements(K* ch, cSerializer* s, const cMdfBlockLinks& links, cMdfBlockCache* cache) {
  uint32_t elementCount = 0;
  if (!cSerializer_readU32(s, &elementCount) || !cSerializer_readU8(s, &ch->type)) return false;
  if (links.size() != kFixedLinks + 3 * uint64_t{elementCount}) {
    ZF_LOGE("Channel hierarchy at offset %lu has %lu links for %lu elements",
            static_cast<unsigned long>(ch->offset), static_cast<unsigned long>(links.size()),
            static_cast<unsigned long>(elementCount));
    return cMdfBlock_refuse(ch, cReasonCode_malformed, "%zu links for %u elements", links.size(),
                            unsigned{elementCount});
  }
  ch->elements.resize(3 * size_t{elementCount});
  for (size_t i = 0; i < ch->elements.size(); ++i) {
    if (!cMdfBlock_loadReference(links[kFixedLinks + i], cache, &ch->elements[i],
                                 kElementKinds[i % 3])) {
      return false;
    }
  }
  return true;
}

void saveElements(K* ch, cMdfBlockSaveContext* context, cMdfBlockLinks* links) {
  for (cMdfBlockReference& element : ch->elements) {
    links->push_back(cMdfBlock_referenceLink(&element, context));
  }
}

bool writeElementFields(K* ch, cSerializer* s) {
  const uint32_t elementCount = static_cast<uint32_t>(ch->elements.size() / 3);
  bool ok = cSerializer_writeU32(s, &elementCount);
  ok = cSerializer_writeU8(s, &ch->type) && ok;
  return cMdfBlock_writeReserved(s, 3) && ok;
}

uint64_t lengthOf(K* ch) {
  ch->header.linkCount = kFixedLinks + ch->elements.size();
  return cMdfBlockHeader_size + 8 * ch->header.linkCount + kFieldBytes;
}

constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::next(),
    cMdfLink<K>::chain(&K::children, cMdfBlockType_CH),
    cMdfLink<K>::single(&K::name, cMdfBlockKinds_text),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind{kLinks, std::size(kLinks), nullptr, 0};
  kind.extraLinks = true;
  kind.afterFields = loadElements;
  kind.saveExtraLinks = saveElements;
  kind.saveTail = writeElementFields;
  kind.length = lengthOf;
  return kind;
}();
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(CH)

extern "C" cMdfBlock_t* cMdfBlock_CH_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_CH_t>(cMdfBlockType_CH, &kTable);
}
