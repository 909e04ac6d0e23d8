#include "velquin/cMdfBlock_CG.h"

#include <functional>

#include "velquin/cSerializer.h"

namespace {

enum Link {
  kNext,
  kChannels,
  kAcquisitionName,
  kAcquisitionSource,
  kSampleReduction,
  kComment,
  kLinkCount
};

enum : uint16_t { kFlagVLSD = 0x0001 };

bool readFields(cMdfBlock_CG_t* cg, cIO_s* stream) {
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  bool ok = cSerializer_readU64(&serializer, &cg->recordId);
  ok = ok && cSerializer_readU64(&serializer, &cg->cycleCount);
  ok = ok && cSerializer_readU16(&serializer, &cg->flags);
  ok = ok && cSerializer_readU16(&serializer, &cg->pathSeparator);
  ok = ok && cSerializer_skip(&serializer, 4);
  ok = ok && cSerializer_readU32(&serializer, &cg->dataBytes);
  return ok && cSerializer_readU32(&serializer, &cg->invalidationBytes);
}

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          cdeq_cMdfBlockP* list) {
  auto* cg = static_cast<cMdfBlock_CG_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinks(block, stream, header, kLinkCount, &links, &fields)) return false;
  if (!cMdfBlock_loadChainInto(stream, links[kNext], cache, list)) return false;
  if (!cMdfBlock_loadChainOfKind(stream, links[kChannels], cache, &cg->channels,
                                 cMdfBlockType_CN)) {
    return false;
  }
  if (!cMdfBlock_loadLinkInto(stream, links[kAcquisitionName], cache, &cg->acquisitionName,
                              cMdfBlockKinds_text) ||
      !cMdfBlock_loadLinkInto(stream, links[kAcquisitionSource], cache, &cg->acquisitionSource,
                              cMdfBlockKinds_of(cMdfBlockType_SI))) {
    return false;
  }
  if (!cMdfBlock_loadChainOfKind(stream, links[kSampleReduction], cache, &cg->sampleReductions,
                                 cMdfBlockType_SR)) {
    return false;
  }
  if (!cMdfBlock_loadLinkInto(stream, links[kComment], cache, &cg->comment,
                              cMdfBlockKinds_textOrMetadata))
    return false;
  if (cIO_seek(stream, fields, cIO_seekDirection_start) != fields) return false;
  if (!readFields(cg, stream)) return false;
  cg->vlsd = (cg->flags & kFlagVLSD) != 0;
  return true;
}

void place(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  cMdfBlock_placeFixed(block, context);
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next) {
  auto* cg = static_cast<cMdfBlock_CG_t*>(block);
  cMdfBlock_placeOnce(block, context);
  cMdfBlockLinks links(kLinkCount, 0);
  links[kNext] = cMdfBlock_nextLink(next);
  links[kChannels] = cMdfBlock_saveChain(cg->channels, context);
  links[kAcquisitionName] = cMdfBlock_saveLink(cg->acquisitionName, context);
  links[kAcquisitionSource] = cMdfBlock_saveLink(cg->acquisitionSource, context);
  links[kSampleReduction] = cMdfBlock_saveChain(cg->sampleReductions, context);
  links[kComment] = cMdfBlock_saveLink(cg->comment, context);
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, context->stream);
  bool ok = cSerializer_writeU64(&serializer, &cg->recordId);
  ok = cSerializer_writeU64(&serializer, &cg->cycleCount) && ok;
  ok = cSerializer_writeU16(&serializer, &cg->flags) && ok;
  ok = cSerializer_writeU16(&serializer, &cg->pathSeparator) && ok;
  cSerializer_skip(&serializer, 4);
  ok = cSerializer_writeU32(&serializer, &cg->dataBytes) && ok;
  return cSerializer_writeU32(&serializer, &cg->invalidationBytes) && ok;
}

// Nothing in the reader orders channel groups; this gives a deterministic
// order that is 0 only for the same record.
int cmp(const cMdfBlock_t* block, const cMdfBlock_t* other) {
  const auto* first = static_cast<const cMdfBlock_CG_t*>(block);
  const auto* second = static_cast<const cMdfBlock_CG_t*>(other);
  if (first->recordId != second->recordId) return first->recordId < second->recordId ? -1 : 1;
  if (first->offset != second->offset) return first->offset < second->offset ? -1 : 1;
  if (first == second) return 0;
  return std::less<const cMdfBlock_CG_t*>{}(first, second) ? -1 : 1;
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_CG_t>, cmp, place};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(CG)

extern "C" {

cMdfBlock_t* cMdfBlock_CG_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_CG_t>(cMdfBlockType_CG, &kTable);
}

bool cMdfBlock_CG_isVLSD(const cMdfBlock_CG_t* group) { return group && group->vlsd; }

}  // extern "C"
