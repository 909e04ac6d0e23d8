/*
 * Describes a file history block by its two links and its fields, in file order; cMdfKindCode
 * builds the load and save code from these tables.
 */
#include "velquin/cMdfBlock_FH.h"

#include "mdf/cMdfBlockKind.h"

namespace {

using K = cMdfBlock_FH_t;

constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::next(),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
};
// The order is the stored order, so moving an entry shifts each field behind it; skip(3) covers
// the bytes after timeFlags.
constexpr cMdfField<K> kFields[] = {
    &K::timeNs,    &K::timeZoneOffsetMinutes, &K::daylightSavingOffsetMinutes,
    &K::timeFlags, cMdfField<K>::skip(3),
};
constexpr cMdfKind<K> kKind = {kLinks, std::size(kLinks), kFields, std::size(kFields)};
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(FH)

extern "C" cMdfBlock_t* cMdfBlock_FH_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_FH_t>(cMdfBlockType_FH, &kTable);
}
