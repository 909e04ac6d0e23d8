/*
 * Describes the ##EV event block of MDF 4 through tables of its links and fields, which kKind
 * joins and cMdfKindCode turns into the functions of kTable. Two counts among the fields,
 * scopeCount and attachmentCount, tell how the links behind the first five are divided, and
 * refuseLinkCount words the error when they do not fit.
 */
#include "velquin/cMdfBlock_EV.h"

#include "mdf/cMdfBlockKind.h"
#include "velquin/zf_log.h"

namespace {

using K = cMdfBlock_EV_t;

constexpr cMdfBlockKinds kEvents = cMdfBlockKinds_of(cMdfBlockType_EV);
constexpr cMdfBlockKinds kScopeKinds = cMdfBlockKinds_of(cMdfBlockType_CG) |
                                       cMdfBlockKinds_of(cMdfBlockType_CN) |
                                       cMdfBlockKinds_of(cMdfBlockType_DG);

// Tells too many links from too few. With 2 scope and 1 attachment references, counted is 5 + 2 +
// 1 = 8: 10 links are reported as 2 behind the attachments, 7 as fewer than counted. The sum is
// taken in 64 bits so that large counts cannot wrap, and the comparison keeps the subtraction from
// going below zero.
bool refuseLinkCount(K* ev, size_t linkCount) {
  const uint64_t counted = uint64_t{5} + ev->scopeCount + ev->attachmentCount;
  if (counted <= linkCount) {
    // Behind the scope and the attachment references, MDF 4.2 adds the name
    // of the event's group; any further link would be one this reader cannot
    // place.
    return cMdfBlock_refuse(ev, cReasonCode_malformed, "%zu links behind its attachment links",
                            static_cast<size_t>(linkCount - counted));
  }
  ZF_LOGE("##EV at offset 0x%llx counts more links than it has",
          static_cast<unsigned long long>(ev->offset));
  return cMdfBlock_refuse(ev, cReasonCode_malformed,
                          "%u scope and %u attachment links counted, %zu links present",
                          unsigned{ev->scopeCount}, unsigned{ev->attachmentCount}, linkCount);
}

constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::next(),
    cMdfLink<K>::referenceTo(&K::parent, kEvents),
    cMdfLink<K>::referenceTo(&K::range, kEvents),
    cMdfLink<K>::single(&K::name, cMdfBlockKinds_text),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
};
// The order matters: the last run takes what the two counted ones leave, at most one link.
constexpr cMdfLinkRun<K> kRuns[] = {
    cMdfLinkRun<K>::referencesCounted(&K::scopeCount, &K::scope, kScopeKinds),
    cMdfLinkRun<K>::referencesCounted(&K::attachmentCount, &K::attachments,
                                      cMdfBlockKinds_of(cMdfBlockType_AT)),
    cMdfLinkRun<K>::remainingBlocks(&K::groupName, cMdfBlockKinds_textOrMetadata, 1),
};
constexpr cMdfField<K> kFields[] = {
    &K::type,         &K::syncType,          &K::rangeType,  &K::cause,
    &K::flags,        cMdfField<K>::skip(3), &K::scopeCount, &K::attachmentCount,
    &K::creatorIndex, &K::syncBaseValue,     &K::syncFactor,
};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind =
      cMdfKind<K>{kLinks, std::size(kLinks), kFields, std::size(kFields)}.withRuns(kRuns);
  kind.refuseLinkCount = refuseLinkCount;
  return kind;
}();
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(EV)

extern "C" cMdfBlock_t* cMdfBlock_EV_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_EV_t>(cMdfBlockType_EV, &kTable);
}
