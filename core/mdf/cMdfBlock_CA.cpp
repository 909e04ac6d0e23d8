#include "velquin/cMdfBlock_CA.h"

#include "mdf/cMdfBlockKind.h"

namespace {

using K = cMdfBlock_CA_t;

constexpr cMdfBlockKinds kOtherKinds = cMdfBlockKinds_of(cMdfBlockType_DG) |
                                       cMdfBlockKinds_of(cMdfBlockType_CG) |
                                       cMdfBlockKinds_of(cMdfBlockType_CN);

// Nothing here reads the array's fields: its data section is kept as read.
bool readData(K* ca, cSerializer* s, const cMdfBlockLinks&) {
  return cSerializer_readCstr(s, &ca->fields, cMdfBlockHeader_getDataSize(&ca->header));
}

bool writeData(K* ca, cSerializer* s) { return cSerializer_writeCstrP(s, &ca->fields); }

uint64_t lengthOf(K* ca) {
  return cMdfBlockHeader_size + 8 * ca->header.linkCount + ca->fields.size();
}

// A structure of channels as composition is not followed, like every channel
// this array names.
constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::singleIfThere(&K::composition, cMdfBlockType_CA),
};
constexpr cMdfLinkRun<K> kRuns[] = {
    cMdfLinkRun<K>::remainingReferences(&K::others, kOtherKinds),
};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind = cMdfKind<K>{kLinks, std::size(kLinks), nullptr, 0}.withRuns(kRuns);
  kind.afterFields = readData;
  kind.length = lengthOf;
  kind.saveTail = writeData;
  return kind;
}();
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(CA)

extern "C" cMdfBlock_t* cMdfBlock_CA_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_CA_t>(cMdfBlockType_CA, &kTable);
}
