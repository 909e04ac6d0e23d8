#include "velquin/cMdfBlock_DL.h"

#include <iterator>

#include "mdf/cMdfBlockKind.h"
#include "mdf/cMdfStorage.h"

namespace {

using K = cMdfBlock_DL_t;

constexpr uint8_t kFlagEqualLength = 1;
constexpr cMdfBlockKinds kListed = cMdfBlockKinds_of(cMdfBlockType_DT) |
                                   cMdfBlockKinds_of(cMdfBlockType_SD) |
                                   cMdfBlockKinds_of(cMdfBlockType_DZ);

// Without equal lengths the list states each block's offset in the bytes;
// the blocks' own lengths say the same, and those are what is read.
bool readEqualLength(K* dl, cSerializer* s, const cMdfBlockLinks&) {
  return (dl->flags & kFlagEqualLength) == 0 || cSerializer_readU64(s, &dl->equalLength);
}

bool refuseLinkCount(K* dl, size_t) {
  return cMdfBlock_refuse(dl, cReasonCode_malformed,
                          "the number of blocks it states differs from its links");
}

// A block that lies behind the end of a file cut short is left out by the
// loader: the list ends in front of it, as the bytes behind it are gone.
bool endAtMissingBlock(K* dl) {
  for (size_t i = 0; i < dl->blocks.size(); ++i) {
    if (!dl->blocks[i]) {
      dl->behindTheEnd.assign(std::make_move_iterator(dl->blocks.begin() + i + 1),
                              std::make_move_iterator(dl->blocks.end()));
      dl->blocks.resize(i);
      break;
    }
  }
  return true;
}

// Reached through a data link this is the first list, which holds the chain
// behind it; the loader walks that chain into its list.
constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::nextOrChain(&K::following, cMdfBlockType_DL).leftOutWhenCut(&K::followingCutOff),
};
constexpr cMdfLinkRun<K> kRuns[] = {
    cMdfLinkRun<K>::blocksCounted(&K::blockCount, &K::blocks, kListed),
};
// A list written as a list states equal lengths: the blocks' offsets are
// not kept.
bool writeEqualLength(K* dl, cSerializer* out) {
  return (dl->flags & kFlagEqualLength) == 0 || cSerializer_writeU64(out, &dl->equalLength);
}

uint64_t listLength(K* dl) {
  const uint64_t fields = 8 + ((dl->flags & kFlagEqualLength) ? 8 : 0);
  return cMdfBlockHeader_size + 8 * (1 + dl->blocks.size()) + fields;
}

constexpr cMdfField<K> kFields[] = {&K::flags, cMdfField<K>::skip(3), &K::blockCount};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind =
      cMdfKind<K>{kLinks, std::size(kLinks), kFields, std::size(kFields)}.withRuns(kRuns);
  kind.afterFields = readEqualLength;
  kind.refuseLinkCount = refuseLinkCount;
  kind.length = listLength;
  kind.saveTail = writeEqualLength;
  kind.afterLinks = endAtMissingBlock;
  return kind;
}();

bool saveAsPlain(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t*) {
  return cMdfStorage_saveAsPlain(block, context);
}

// Written back as the one plain block its bytes make up.
constexpr cMdfBlock_vtable_t kTable = [] {
  cMdfBlock_vtable_t table = cMdfKindCode::table<K, kKind>();
  table.save = saveAsPlain;
  table.saveStep = nullptr;
  return table;
}();

constexpr cMdfBlock_vtable_t kListTable = cMdfKindCode::table<K, kKind>();

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(DL)

cMdfBlock_t* cMdfBlock_DL_ctorWrittenAsList() {
  cMdfBlock_t* block = cMdfBlock_construct<cMdfBlock_DL_t>(cMdfBlockType_DL, &kListTable);
  if (block) static_cast<K*>(block)->flags = kFlagEqualLength;
  return block;
}

extern "C" cMdfBlock_t* cMdfBlock_DL_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_DL_t>(cMdfBlockType_DL, &kTable);
}
