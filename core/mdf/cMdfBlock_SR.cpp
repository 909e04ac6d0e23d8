#include "velquin/cMdfBlock_SR.h"

#include "mdf/cMdfBlock_payload.h"
#include "velquin/cSerializer.h"

namespace {

enum Link { kNext, kData, kLinkCount };

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          cdeq_cMdfBlockP* list) {
  auto* sr = static_cast<cMdfBlock_SR_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinks(block, stream, header, kLinkCount, &links, &fields)) return false;
  // Reduced values stored in a list or compressed are not followed: nothing
  // here reads them, and the reduction is written back without its data.
  if (!cMdfBlock_isBlockAt(stream, links[kData], cMdfBlockType_RD)) links[kData] = cMdfBlock_noLink;
  if (!cMdfBlock_loadChainInto(stream, links[kNext], cache, list) ||
      !cMdfBlock_loadLinkInto(stream, links[kData], cache, &sr->data,
                              cMdfBlockKinds_of(cMdfBlockType_RD)) ||
      cIO_seek(stream, fields, cIO_seekDirection_start) != fields) {
    return false;
  }
  cSerializer s;
  cSerializer_ctor(&s, stream);
  bool ok = cSerializer_readU64(&s, &sr->cycleCount);
  ok = ok && cSerializer_readF64(&s, &sr->interval);
  ok = ok && cSerializer_readU8(&s, &sr->syncType);
  return ok && cSerializer_readU8(&s, &sr->flags);
}

void place(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  cMdfBlock_placeFixed(block, context);
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next) {
  auto* sr = static_cast<cMdfBlock_SR_t*>(block);
  cMdfBlock_placeOnce(block, context);
  cMdfBlockLinks links(kLinkCount, 0);
  links[kNext] = cMdfBlock_nextLink(next);
  links[kData] = cMdfBlock_saveLink(sr->data, context);
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer s;
  cSerializer_ctor(&s, context->stream);
  bool ok = cSerializer_writeU64(&s, &sr->cycleCount);
  ok = cSerializer_writeF64(&s, &sr->interval) && ok;
  ok = cSerializer_writeU8(&s, &sr->syncType) && ok;
  ok = cSerializer_writeU8(&s, &sr->flags) && ok;
  return cMdfBlock_writeReserved(&s, 6) && ok;
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_SR_t>, nullptr, place};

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
