/*
 * Describes the header block, the root of the lists of data groups, histories, hierarchies,
 * attachments and events. The link and field tables follow the file's order, while a separate
 * table sets the order in which the linked blocks are saved. cMdfKindCode turns all of it into
 * load and save code.
 */
#include "velquin/cMdfBlock_HD.h"

#include "mdf/cMdfBlockKind.h"
#include "velquin/cMdfBlock_TX.h"

namespace {

using K = cMdfBlock_HD_t;

// These are positions in kLinks, used by kSaveOrder: a link added or moved there has to be added
// or moved here too.
enum Link { kDataGroup, kFileHistory, kHierarchy, kAttachment, kEvent, kComment };

// Readers of the lists rely on their kind; a file that chains anything else
// there cannot be read.
constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::chain(&K::dataGroups, cMdfBlockType_DG),
    cMdfLink<K>::chain(&K::fileHistories, cMdfBlockType_FH),
    cMdfLink<K>::chain(&K::hierarchies, cMdfBlockType_CH),
    cMdfLink<K>::chain(&K::attachments, cMdfBlockType_AT),
    cMdfLink<K>::chain(&K::events, cMdfBlockType_EV),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
};
// Attachments first and events and the hierarchy last: their references to
// attachments, groups and channels are written where those were placed.
constexpr uint8_t kSaveOrder[] = {kAttachment, kDataGroup, kFileHistory,
                                  kHierarchy,  kEvent,     kComment};
constexpr cMdfField<K> kFields[] = {
    &K::startTimeNs,
    &K::timeZoneOffsetMinutes,
    &K::daylightSavingOffsetMinutes,
    &K::timeFlags,
    &K::timeClass,
    &K::flags,
    cMdfField<K>::skip(1),
    &K::startAngleRad,
    &K::startDistanceM,
};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind{kLinks, std::size(kLinks), kFields, std::size(kFields)};
  kind.saveOrder = kSaveOrder;
  // The loader refuses a header block at any other offset, so a file with it elsewhere could not
  // be read back. The identification block in front takes up bytes 0 to 63.
  kind.onlyAt = 64;
  return kind;
}();
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(HD)

extern "C" cMdfBlock_t* cMdfBlock_HD_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_HD_t>(cMdfBlockType_HD, &kTable);
}

// Resets a record whose members are already constructed: clear and reset run on them, so raw
// memory will not do. Without a vtable and with no type, the result is plain data that the block
// loader would not load. Returns its argument.
cMdfBlock_HD_t* cMdfBlock_HD_default(cMdfBlock_HD_t* record) {
  if (!record) return nullptr;
  record->header = cMdfBlockHeader{cMdfBlockType_none, 0, 0};
  record->vtable = nullptr;
  record->offset = 0;
  record->dataGroups.clear();
  record->fileHistories.clear();
  record->hierarchies.clear();
  record->attachments.clear();
  record->events.clear();
  record->comment.reset();
  record->startTimeNs = 0;
  record->timeZoneOffsetMinutes = 0;
  record->daylightSavingOffsetMinutes = 0;
  record->timeFlags = 0;
  record->timeClass = 0;
  record->flags = 0;
  record->startAngleRad = 0;
  record->startDistanceM = 0;
  return record;
}

// The view points into the comment block and is valid only as long as that block keeps its text.
std::string_view cMdfBlock_HD_getComment(const cMdfBlock_HD_t* block) {
  return block ? cMdfBlock_getText(block->comment.get()) : std::string_view();
}
