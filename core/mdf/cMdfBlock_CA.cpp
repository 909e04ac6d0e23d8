#include "velquin/cMdfBlock_CA.h"

#include "velquin/cSerializer.h"

namespace {

enum Link { kComposition, kFixedLinks };
constexpr cMdfBlockKinds kOtherKinds = cMdfBlockKinds_of(cMdfBlockType_DG) |
                                       cMdfBlockKinds_of(cMdfBlockType_CG) |
                                       cMdfBlockKinds_of(cMdfBlockType_CN);

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          bool) {
  auto* ca = static_cast<cMdfBlock_CA_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinksAtLeast(block, stream, header, kFixedLinks, &links, &fields)) {
    return false;
  }
  cSerializer s;
  cSerializer_ctor(&s, stream);
  if (!cSerializer_readCstr(&s, &ca->fields, cMdfBlockHeader_getDataSize(header))) return false;
  // A structure of channels as composition is not followed, like every
  // channel this array names.
  if (!cMdfBlock_isBlockAt(stream, links[kComposition], cMdfBlockType_CA)) {
    links[kComposition] = cMdfBlock_noLink;
  }
  if (!cMdfBlock_followLink(cache, links[kComposition], &ca->composition,
                            cMdfBlockKinds_of(cMdfBlockType_CA))) {
    return false;
  }
  ca->others.resize(links.size() - kFixedLinks);
  for (size_t i = 0; i < ca->others.size(); ++i) {
    if (!cMdfBlock_loadReference(links[kFixedLinks + i], cache, &ca->others[i], kOtherKinds)) {
      return false;
    }
  }
  return true;
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t*) {
  auto* ca = static_cast<cMdfBlock_CA_t*>(block);
  block->header.linkCount = kFixedLinks + ca->others.size();
  cMdfBlock_placeSized(block, context,
                       cMdfBlockHeader_size + 8 * block->header.linkCount + ca->fields.size());
  cMdfBlockLinks links(kFixedLinks, 0);
  links[kComposition] = cMdfBlock_saveLink(ca->composition, context);
  for (cMdfBlockReference& other : ca->others) {
    links.push_back(cMdfBlock_referenceLink(&other, context));
  }
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer s;
  cSerializer_ctor(&s, context->stream);
  return cSerializer_writeCstrP(&s, &ca->fields);
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_CA_t>, nullptr};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(CA)

extern "C" cMdfBlock_t* cMdfBlock_CA_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_CA_t>(cMdfBlockType_CA, &kTable);
}
