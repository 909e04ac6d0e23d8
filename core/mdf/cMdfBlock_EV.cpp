#include "velquin/cMdfBlock_EV.h"

#include "mdf/cMdfBlockKind.h"
#include "velquin/zf_log.h"

namespace {

enum Link { kNext, kParent, kRange, kName, kComment, kFixedLinks };
constexpr uint64_t kFieldBytes = 32;
constexpr cMdfBlockKinds kScopeKinds = cMdfBlockKinds_of(cMdfBlockType_CG) |
                                       cMdfBlockKinds_of(cMdfBlockType_CN) |
                                       cMdfBlockKinds_of(cMdfBlockType_DG);

struct Counts {
  uint32_t scope = 0;
  uint16_t attachments = 0;
};

using K = cMdfBlock_EV_t;

// The scope and attachment counts between these are written from the lists.
constexpr cMdfField<K> kFields[] = {&K::type, &K::syncType, &K::rangeType, &K::cause, &K::flags};
constexpr uint64_t kReservedBytes = 3;
constexpr cMdfField<K> kTrailingFields[] = {&K::creatorIndex, &K::syncBaseValue, &K::syncFactor};

bool readFields(cMdfBlock_EV_t* ev, cIO_s* stream, Counts* counts) {
  cSerializer s;
  cSerializer_ctor(&s, stream);
  bool ok = cMdfKindCode::readFields(kFields, std::size(kFields), ev, &s);
  ok = ok && cSerializer_skip(&s, kReservedBytes);
  ok = ok && cSerializer_readU32(&s, &counts->scope);
  ok = ok && cSerializer_readU16(&s, &counts->attachments);
  return ok && cMdfKindCode::readFields(kTrailingFields, std::size(kTrailingFields), ev, &s);
}

bool loadReferences(const cMdfBlockLinks& links, size_t first, size_t count, cMdfBlockCache* cache,
                    std::vector<cMdfBlockReference>* references, cMdfBlockKinds allowed) {
  references->resize(count);
  for (size_t i = 0; i < count; ++i) {
    if (!cMdfBlock_loadReference(links[first + i], cache, &(*references)[i], allowed)) return false;
  }
  return true;
}

// Behind the scope and the attachment references, MDF 4.2 adds the name of
// the event's group; any further link would be one this reader cannot place.
bool loadGroupName(const cMdfBlockLinks& links, size_t first, cMdfBlockCache* cache,
                   cMdfBlock_EV_t* ev) {
  if (links.size() - first > 1) {
    return cMdfBlock_refuse(ev, cReasonCode_malformed, "%zu links behind its attachment links",
                            links.size() - first);
  }
  if (links.size() == first) return true;
  ev->groupName.resize(1);
  return cMdfBlock_followLink(cache, links[first], &ev->groupName[0],
                              cMdfBlockKinds_textOrMetadata);
}

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          bool inChain) {
  auto* ev = static_cast<cMdfBlock_EV_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  Counts counts;
  if (!cMdfBlock_loadOwnLinksAtLeast(block, stream, header, kFixedLinks, &links, &fields) ||
      cIO_seek(stream, fields, cIO_seekDirection_start) != fields ||
      !readFields(ev, stream, &counts)) {
    return false;
  }
  const uint64_t counted = uint64_t{kFixedLinks} + counts.scope + counts.attachments;
  if (counted > links.size()) {
    ZF_LOGE("Event at offset %lu counts more links than it has",
            static_cast<unsigned long>(block->offset));
    return cMdfBlock_refuse(block, cReasonCode_malformed,
                            "%u scope and %u attachment links counted, %zu links present",
                            unsigned{counts.scope}, unsigned{counts.attachments}, links.size());
  }
  const size_t attachmentsAt = kFixedLinks + counts.scope;
  const cMdfBlockKinds events = cMdfBlockKinds_of(cMdfBlockType_EV);
  return cMdfBlock_checkNextLink(ev, links[kNext], inChain) &&
         cMdfBlock_loadReference(links[kParent], cache, &ev->parent, events) &&
         cMdfBlock_loadReference(links[kRange], cache, &ev->range, events) &&
         cMdfBlock_followLink(cache, links[kName], &ev->name, cMdfBlockKinds_text) &&
         cMdfBlock_followLink(cache, links[kComment], &ev->comment,
                              cMdfBlockKinds_textOrMetadata) &&
         loadReferences(links, kFixedLinks, counts.scope, cache, &ev->scope, kScopeKinds) &&
         loadReferences(links, attachmentsAt, counts.attachments, cache, &ev->attachments,
                        cMdfBlockKinds_of(cMdfBlockType_AT)) &&
         loadGroupName(links, attachmentsAt + counts.attachments, cache, ev);
}

void place(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  auto* ev = static_cast<cMdfBlock_EV_t*>(block);
  const uint64_t linkCount =
      kFixedLinks + ev->scope.size() + ev->attachments.size() + ev->groupName.size();
  block->header.linkCount = linkCount;
  cMdfBlock_placeSized(block, context, cMdfBlockHeader_size + 8 * linkCount + kFieldBytes);
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next) {
  auto* ev = static_cast<cMdfBlock_EV_t*>(block);
  cMdfBlock_placeOnce(block, context);
  cMdfBlockLinks links(kFixedLinks, 0);
  links[kNext] = cMdfBlock_nextLink(next);
  links[kParent] = cMdfBlock_referenceLink(&ev->parent, context);
  links[kRange] = cMdfBlock_referenceLink(&ev->range, context);
  links[kName] = cMdfBlock_saveLink(ev->name, context);
  links[kComment] = cMdfBlock_saveLink(ev->comment, context);
  for (cMdfBlockReference& scope : ev->scope) {
    links.push_back(cMdfBlock_referenceLink(&scope, context));
  }
  for (cMdfBlockReference& attachment : ev->attachments) {
    links.push_back(cMdfBlock_referenceLink(&attachment, context));
  }
  for (const cMdfBlockRef& name : ev->groupName) links.push_back(cMdfBlock_saveLink(name, context));
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer s;
  cSerializer_ctor(&s, context->stream);
  const uint32_t scopeCount = static_cast<uint32_t>(ev->scope.size());
  const uint16_t attachmentCount = static_cast<uint16_t>(ev->attachments.size());
  bool ok = cMdfKindCode::writeFields(kFields, std::size(kFields), ev, &s);
  ok = cMdfBlock_writeReserved(&s, kReservedBytes) && ok;
  ok = cSerializer_writeU32(&s, &scopeCount) && ok;
  ok = cSerializer_writeU16(&s, &attachmentCount) && ok;
  return cMdfKindCode::writeFields(kTrailingFields, std::size(kTrailingFields), ev, &s) && ok;
}

const cMdfBlock_vtable_t kTable = {load,    save, cMdfBlock_destroy<cMdfBlock_EV_t>, nullptr, place,
                                   nullptr, true};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(EV)

extern "C" cMdfBlock_t* cMdfBlock_EV_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_EV_t>(cMdfBlockType_EV, &kTable);
}
