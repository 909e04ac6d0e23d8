#include "velquin/cMdfBlock_SD.h"

#include "mdf/cMdfBlock_payload.h"

namespace {

void dtor(cMdfBlock_t* block) {
  cMdfBlockPayload_releaseSource(static_cast<cMdfBlock_SD_t*>(block));
  cMdfBlock_destroy<cMdfBlock_SD_t>(block);
}

const cMdfBlock_vtable_t kTable = {cMdfBlockPayload_load, cMdfBlockPayload_save, dtor, nullptr};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(SD)

extern "C" {

int64_t cIO_cMdfBlock_SD_read(cIO_s* stream, void* buffer, uint64_t length) {
  return cMdfBlockPayload_read(stream, buffer, length, cMdfPayloadAdvance::byDelivered);
}

int64_t cIO_cMdfBlock_SD_tell(const cIO_s* stream) { return cMdfBlockPayload_tell(stream); }

int64_t cIO_cMdfBlock_SD_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  return cMdfBlockPayload_seek(stream, offset, origin);
}

}  // extern "C"

namespace {

const cIO_vtable_t vtableIO = {cIO_cMdfBlock_SD_read, nullptr, cIO_cMdfBlock_SD_tell,
                               cIO_cMdfBlock_SD_seek, nullptr};

}  // namespace

extern "C" {

cMdfBlock_t* cMdfBlock_SD_ctor(void) {
  cMdfBlock_t* block = cMdfBlock_construct<cMdfBlock_SD_t>(cMdfBlockType_SD, &kTable);
  if (block) cMdfBlockPayload_init(static_cast<cMdfBlock_SD_t*>(block), &vtableIO);
  return block;
}

cMdfBlock_SD_t* cMdfBlock_SD_ctor_fromIO(cIO_s* source) {
  auto* block = static_cast<cMdfBlock_SD_t*>(cMdfBlock_SD_ctor());
  if (block && !cMdfBlockPayload_adoptSource(block, source)) {
    carc_cMdfBlock discard = carc_cMdfBlock_from_ptr(block);
    carc_cMdfBlock_drop(&discard);
    return nullptr;
  }
  return block;
}

cIO_s* cMdfBlock_SD_getIOInterface(cMdfBlock_SD_t* block) {
  return block ? &block->payload.io : nullptr;
}

}  // extern "C"
