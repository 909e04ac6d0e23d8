/*
 * Describes a channel group through its link and field tables and derives from its flags whether
 * it is a VLSD group. That answer is stored in the record by the hook that runs after the links,
 * and cMdfBlock_CG_isVLSD only returns it, so it means nothing before that hook has run. The table
 * also carries a comparison, which the other kinds here leave out.
 */
#include "velquin/cMdfBlock_CG.h"

#include <functional>

#include "mdf/cMdfBlockKind.h"

namespace {

using K = cMdfBlock_CG_t;

enum : uint16_t { kFlagVLSD = 0x0001 };

bool readFlags(K* cg) {
  // Only the lowest bit counts: flags of 3 give true, flags of 2 give false.
  cg->vlsd = (cg->flags & kFlagVLSD) != 0;
  return true;
}

constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::next(),
    cMdfLink<K>::chain(&K::channels, cMdfBlockType_CN),
    cMdfLink<K>::single(&K::acquisitionName, cMdfBlockKinds_text),
    cMdfLink<K>::single(&K::acquisitionSource, cMdfBlockKinds_of(cMdfBlockType_SI)),
    cMdfLink<K>::chain(&K::sampleReductions, cMdfBlockType_SR),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
};
constexpr cMdfField<K> kFields[] = {
    &K::recordId,  &K::cycleCount,        &K::flags, &K::pathSeparator, cMdfField<K>::pass(4),
    &K::dataBytes, &K::invalidationBytes,
};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind{kLinks, std::size(kLinks), kFields, std::size(kFields)};
  kind.afterLinks = readFlags;
  return kind;
}();

// Nothing in the reader orders channel groups; this gives a deterministic
// order that is 0 only for the same record.
int cmp(const cMdfBlock_t* block, const cMdfBlock_t* other) {
  // The casts are unchecked, so both arguments must be channel groups and not null.
  const auto* first = static_cast<const cMdfBlock_CG_t*>(block);
  const auto* second = static_cast<const cMdfBlock_CG_t*>(other);
  if (first->recordId != second->recordId) return first->recordId < second->recordId ? -1 : 1;
  if (first->offset != second->offset) return first->offset < second->offset ? -1 : 1;
  if (first == second) return 0;
  // std::less orders pointers to unrelated objects, which a plain < does not guarantee.
  return std::less<const cMdfBlock_CG_t*>{}(first, second) ? -1 : 1;
}

constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>(cmp);

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(CG)

extern "C" {

cMdfBlock_t* cMdfBlock_CG_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_CG_t>(cMdfBlockType_CG, &kTable);
}

bool cMdfBlock_CG_isVLSD(const cMdfBlock_CG_t* group) { return group && group->vlsd; }

}  // extern "C"
