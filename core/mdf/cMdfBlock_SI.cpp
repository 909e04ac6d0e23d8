#include "velquin/cMdfBlock_SI.h"

#include "velquin/cMdfBlock_TX.h"
#include "velquin/cSerializer.h"

namespace {

enum Link { kName, kPath, kComment, kLinkCount };
enum StoredSourceType { kSourceBus = 2 };
enum StoredBusType { kBusNone = 0, kBusCan = 2, kBusLin = 3 };

int32_t sourceClassOf(uint8_t stored) { return stored == kSourceBus ? 2 : 6; }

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

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          cdeq_cMdfBlockP*) {
  auto* si = static_cast<cMdfBlock_SI_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinks(block, stream, header, kLinkCount, &links, &fields)) return false;
  if (!cMdfBlock_loadLinkInto(stream, links[kName], cache, &si->name, cMdfBlockKinds_text) ||
      !cMdfBlock_loadLinkInto(stream, links[kPath], cache, &si->path, cMdfBlockKinds_text) ||
      !cMdfBlock_loadLinkInto(stream, links[kComment], cache, &si->comment,
                              cMdfBlockKinds_textOrMetadata)) {
    return false;
  }
  if (cIO_seek(stream, fields, cIO_seekDirection_start) != fields) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  if (!cSerializer_readU8(&serializer, &si->sourceTypeStored) ||
      !cSerializer_readU8(&serializer, &si->busTypeStored) ||
      !cSerializer_readU8(&serializer, &si->flags)) {
    return false;
  }
  si->sourceClass = sourceClassOf(si->sourceTypeStored);
  si->busClass = busClassOf(si->busTypeStored);
  return true;
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t*) {
  auto* si = static_cast<cMdfBlock_SI_t*>(block);
  cMdfBlock_placeFixed(block, context);
  cMdfBlockLinks links(kLinkCount, 0);
  links[kName] = cMdfBlock_saveLink(si->name, context);
  links[kPath] = cMdfBlock_saveLink(si->path, context);
  links[kComment] = cMdfBlock_saveLink(si->comment, context);
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, context->stream);
  bool ok = cSerializer_writeU8(&serializer, &si->sourceTypeStored);
  ok = cSerializer_writeU8(&serializer, &si->busTypeStored) && ok;
  ok = cSerializer_writeU8(&serializer, &si->flags) && ok;
  return cMdfBlock_writeReserved(&serializer, 5) && ok;
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_SI_t>, nullptr};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(SI)

extern "C" {

cMdfBlock_t* cMdfBlock_SI_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_SI_t>(cMdfBlockType_SI, &kTable);
}

int cMdfBlock_SI_getType(const cMdfBlock_SI_t* block) { return block ? block->sourceClass : 0; }

int cMdfBlock_SI_getBusType(const cMdfBlock_SI_t* block) { return block ? block->busClass : 0; }

}  // extern "C"

std::string_view cMdfBlock_SI_getComment(const cMdfBlock_SI_t* block) {
  return block ? cMdfBlock_getText(block->comment.get()) : std::string_view();
}
