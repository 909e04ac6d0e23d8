/*
 * Describes a source block by its links and fields and derives two class values from the stored
 * type bytes. classify fills them as a hook of the kind, and the getters return them instead of
 * the stored bytes.
 */
#include "velquin/cMdfBlock_SI.h"

#include "mdf/cMdfBlockKind.h"
#include "velquin/cMdfBlock_TX.h"

namespace {

enum Link { kName, kPath, kComment, kLinkCount };
enum StoredSourceType { kSourceBus = 2 };
enum StoredBusType { kBusNone = 0, kBusCan = 2, kBusLin = 3 };

// Everything but a bus falls into one class: 2 stays 2, while 0, 1 or 7 become 6.
int32_t sourceClassOf(uint8_t stored) { return stored == kSourceBus ? 2 : 6; }

// The default takes in stored types without a class of their own, so 1 and 5 both become 4.
int32_t busClassOf(uint8_t stored) {
  switch (stored) {
    case kBusNone:
      return 0;
    case kBusCan:
      return 2;
    case kBusLin:
      return 3;
    default:
      return 4;
  }
}

using K = cMdfBlock_SI_t;

// The results are not in kFields, so the stored bytes remain what the field table describes, even
// where several share a class.
bool classify(K* si) {
  si->sourceClass = sourceClassOf(si->sourceTypeStored);
  si->busClass = busClassOf(si->busTypeStored);
  return true;
}

constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::single(&K::name, cMdfBlockKinds_text),
    cMdfLink<K>::single(&K::path, cMdfBlockKinds_text),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
};
constexpr cMdfField<K> kFields[] = {&K::sourceTypeStored, &K::busTypeStored, &K::flags,
                                    cMdfField<K>::skip(5)};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind{kLinks, std::size(kLinks), kFields, std::size(kFields)};
  kind.afterLinks = classify;
  return kind;
}();
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(SI)

extern "C" {

cMdfBlock_t* cMdfBlock_SI_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_SI_t>(cMdfBlockType_SI, &kTable);
}

// 0 stands for a missing block alone, as sourceClassOf yields only 2 or 6.
int cMdfBlock_SI_getType(const cMdfBlock_SI_t* block) { return block ? block->sourceClass : 0; }

// Here 0 is ambiguous: a missing block or a stored kBusNone.
int cMdfBlock_SI_getBusType(const cMdfBlock_SI_t* block) { return block ? block->busClass : 0; }

}  // extern "C"

std::string_view cMdfBlock_SI_getComment(const cMdfBlock_SI_t* block) {
  return block ? cMdfBlock_getText(block->comment.get()) : std::string_view();
}
