/*
 * Describes the ##CH block of an MDF 4 file, a node of a channel hierarchy, as constant tables
 * rather than as code. The link, run and field tables are joined in kKind, from which the load and
 * save functions in kTable are made, and the blocks constructed here share that table.
 */
#include "velquin/cMdfBlock_CH.h"

#include "mdf/cMdfBlockKind.h"
#include "velquin/zf_log.h"

namespace {

using K = cMdfBlock_CH_t;

// Elements come in threes, so the count must fit the links: 2 elements need 4 + 3 * 2 = 10, and
// with 9 the block is refused as malformed.
bool refuseLinkCount(K* ch, size_t linkCount) {
  ZF_LOGE("##CH at offset 0x%llx has %zu links for %u elements",
          static_cast<unsigned long long>(ch->offset), linkCount, unsigned{ch->elementCount});
  return cMdfBlock_refuse(ch, cReasonCode_malformed, "%zu links for %u elements", linkCount,
                          unsigned{ch->elementCount});
}

constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::next(),
    cMdfLink<K>::chain(&K::children, cMdfBlockType_CH),
    cMdfLink<K>::single(&K::name, cMdfBlockKinds_text),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
};
// Behind the four links every hierarchy has come three references per
// element: its data group, channel group and channel.
constexpr cMdfLinkRun<K> kRuns[] = {
    cMdfLinkRun<K>::referenceTriplesCounted(
        &K::elementCount, &K::elements, cMdfBlockKinds_of(cMdfBlockType_DG),
        cMdfBlockKinds_of(cMdfBlockType_CG), cMdfBlockKinds_of(cMdfBlockType_CN)),
};
constexpr cMdfField<K> kFields[] = {&K::elementCount, &K::type, cMdfField<K>::skip(3)};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind =
      cMdfKind<K>{kLinks, std::size(kLinks), kFields, std::size(kFields)}.withRuns(kRuns);
  kind.refuseLinkCount = refuseLinkCount;
  return kind;
}();
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(CH)

extern "C" cMdfBlock_t* cMdfBlock_CH_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_CH_t>(cMdfBlockType_CH, &kTable);
}
