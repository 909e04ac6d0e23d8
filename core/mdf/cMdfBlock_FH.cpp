#include "velquin/cMdfBlock_FH.h"

#include "velquin/cSerializer.h"

namespace {

enum Link { kNext, kComment, kLinkCount };

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          cdeq_cMdfBlockP* list) {
  auto* fh = static_cast<cMdfBlock_FH_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinks(block, stream, header, kLinkCount, &links, &fields)) return false;
  if (!cMdfBlock_loadChainInto(stream, links[kNext], cache, list)) return false;
  if (!cMdfBlock_loadLinkInto(stream, links[kComment], cache, &fh->comment,
                              cMdfBlockKinds_textOrMetadata))
    return false;
  if (cIO_seek(stream, fields, cIO_seekDirection_start) != fields) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  bool ok = cSerializer_readU64(&serializer, &fh->timeNs);
  ok = ok && cSerializer_readI16(&serializer, &fh->timeZoneOffsetMinutes);
  ok = ok && cSerializer_readI16(&serializer, &fh->daylightSavingOffsetMinutes);
  return ok && cSerializer_readU8(&serializer, &fh->timeFlags);
}

void place(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  cMdfBlock_placeFixed(block, context);
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next) {
  auto* fh = static_cast<cMdfBlock_FH_t*>(block);
  cMdfBlock_placeOnce(block, context);
  cMdfBlockLinks links(kLinkCount, 0);
  links[kNext] = cMdfBlock_nextLink(next);
  links[kComment] = cMdfBlock_saveLink(fh->comment, context);
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, context->stream);
  bool ok = cSerializer_writeU64(&serializer, &fh->timeNs);
  ok = cSerializer_writeI16(&serializer, &fh->timeZoneOffsetMinutes) && ok;
  ok = cSerializer_writeI16(&serializer, &fh->daylightSavingOffsetMinutes) && ok;
  ok = cSerializer_writeU8(&serializer, &fh->timeFlags) && ok;
  return cMdfBlock_writeReserved(&serializer, 3) && ok;
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_FH_t>, nullptr, place};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(FH)

extern "C" cMdfBlock_t* cMdfBlock_FH_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_FH_t>(cMdfBlockType_FH, &kTable);
}
