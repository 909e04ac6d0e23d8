#include "velquin/cMdfBlock_HD.h"

#include "velquin/cMdfBlock_TX.h"
#include "velquin/cSerializer.h"

namespace {

enum Link { kDataGroup, kFileHistory, kHierarchy, kAttachment, kEvent, kComment, kLinkCount };
constexpr uint64_t kOffset = 64;

bool readFields(cMdfBlock_HD_t* hd, cIO_s* stream) {
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  bool ok = cSerializer_readU64(&serializer, &hd->startTimeNs);
  ok = ok && cSerializer_readI16(&serializer, &hd->timeZoneOffsetMinutes);
  ok = ok && cSerializer_readI16(&serializer, &hd->daylightSavingOffsetMinutes);
  ok = ok && cSerializer_readU8(&serializer, &hd->timeFlags);
  ok = ok && cSerializer_readU8(&serializer, &hd->timeClass);
  ok = ok && cSerializer_readU8(&serializer, &hd->flags);
  ok = ok && cSerializer_skip(&serializer, 1);
  ok = ok && cSerializer_readF64(&serializer, &hd->startAngleRad);
  return ok && cSerializer_readF64(&serializer, &hd->startDistanceM);
}

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          cdeq_cMdfBlockP*) {
  auto* hd = static_cast<cMdfBlock_HD_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinks(block, stream, header, kLinkCount, &links, &fields)) return false;
  // Readers of the lists rely on their kind; a file that chains anything else
  // there cannot be read.
  if (!cMdfBlock_loadChainOfKind(stream, links[kDataGroup], cache, &hd->dataGroups,
                                 cMdfBlockType_DG) ||
      !cMdfBlock_loadChainOfKind(stream, links[kFileHistory], cache, &hd->fileHistories,
                                 cMdfBlockType_FH) ||
      !cMdfBlock_loadChainOfKind(stream, links[kHierarchy], cache, &hd->hierarchies,
                                 cMdfBlockType_CH) ||
      !cMdfBlock_loadChainOfKind(stream, links[kAttachment], cache, &hd->attachments,
                                 cMdfBlockType_AT) ||
      !cMdfBlock_loadChainOfKind(stream, links[kEvent], cache, &hd->events, cMdfBlockType_EV)) {
    return false;
  }
  if (!cMdfBlock_loadLinkInto(stream, links[kComment], cache, &hd->comment,
                              cMdfBlockKinds_textOrMetadata))
    return false;
  if (cIO_seek(stream, fields, cIO_seekDirection_start) != fields) return false;
  return readFields(hd, stream);
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t*) {
  auto* hd = static_cast<cMdfBlock_HD_t*>(block);
  if (context->nextOffset != kOffset) return false;
  cMdfBlock_placeFixed(block, context);
  cMdfBlockLinks links(kLinkCount, 0);
  // Attachments first and events and the hierarchy last: their references
  // to attachments, groups and channels are written where those were placed.
  links[kAttachment] = cMdfBlock_saveChain(hd->attachments, context);
  links[kDataGroup] = cMdfBlock_saveChain(hd->dataGroups, context);
  links[kFileHistory] = cMdfBlock_saveChain(hd->fileHistories, context);
  links[kHierarchy] = cMdfBlock_saveChain(hd->hierarchies, context);
  links[kEvent] = cMdfBlock_saveChain(hd->events, context);
  links[kComment] = cMdfBlock_saveLink(hd->comment, context);
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, context->stream);
  bool ok = cSerializer_writeU64(&serializer, &hd->startTimeNs);
  ok = cSerializer_writeI16(&serializer, &hd->timeZoneOffsetMinutes) && ok;
  ok = cSerializer_writeI16(&serializer, &hd->daylightSavingOffsetMinutes) && ok;
  ok = cSerializer_writeU8(&serializer, &hd->timeFlags) && ok;
  ok = cSerializer_writeU8(&serializer, &hd->timeClass) && ok;
  ok = cSerializer_writeU8(&serializer, &hd->flags) && ok;
  ok = cMdfBlock_writeReserved(&serializer, 1) && ok;
  ok = cSerializer_writeF64(&serializer, &hd->startAngleRad) && ok;
  return cSerializer_writeF64(&serializer, &hd->startDistanceM) && ok;
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_HD_t>, nullptr};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(HD)

extern "C" cMdfBlock_t* cMdfBlock_HD_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_HD_t>(cMdfBlockType_HD, &kTable);
}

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

std::string_view cMdfBlock_HD_getComment(const cMdfBlock_HD_t* block) {
  return block ? cMdfBlock_getText(block->comment.get()) : std::string_view();
}
