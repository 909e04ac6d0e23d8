#include "velquin/cMdfBlock_SR.h"

#include "mdf/cMdfBlockKind.h"
#include "mdf/cMdfBlock_payload.h"

namespace {

using K = cMdfBlock_SR_t;

// Reduced values stored in a list or compressed are not followed: nothing
// here reads them, and the reduction is written back without its data.
constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::next(),
    cMdfLink<K>::singleIfThere(&K::data, cMdfBlockType_RD),
};
constexpr cMdfField<K> kFields[] = {&K::cycleCount, &K::interval, &K::syncType, &K::flags,
                                    cMdfField<K>::skip(6)};
constexpr cMdfKind<K> kKind = {kLinks, std::size(kLinks), kFields, std::size(kFields)};
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

int64_t readReduction(cIO_s* stream, void* buffer, uint64_t length) {
  return cMdfBlockPayload_read(stream, buffer, length, cMdfPayloadAdvance::byDelivered);
}

const cIO_vtable_t kReductionIO = {readReduction, nullptr, cMdfBlockPayload_tell,
                                   cMdfBlockPayload_seek, nullptr};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(SR)
CMDFBLOCK_DEFINE_VIEWS(RD)

extern "C" {

cMdfBlock_t* cMdfBlock_SR_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_SR_t>(cMdfBlockType_SR, &kTable);
}

cMdfBlock_t* cMdfBlock_RD_ctor(void) {
  return cMdfBlockPayload_construct<cMdfBlock_RD_t>(cMdfBlockType_RD, &kReductionIO);
}

}  // extern "C"
