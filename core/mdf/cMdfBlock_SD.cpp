/*
 * Presents the bytes of a signal data block as a readable, seekable stream by passing each call on
 * to the shared payload code, which also constructs the block.
 */
#include "velquin/cMdfBlock_SD.h"

#include "mdf/cMdfBlock_payload.h"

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

// The empty slots are operations this stream does not offer.
const cIO_vtable_t vtableIO = {cIO_cMdfBlock_SD_read, nullptr, cIO_cMdfBlock_SD_tell,
                               cIO_cMdfBlock_SD_seek, nullptr};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(SD)

extern "C" {

cMdfBlock_t* cMdfBlock_SD_ctor(void) {
  return cMdfBlockPayload_construct<cMdfBlock_SD_t>(cMdfBlockType_SD, &vtableIO);
}

cMdfBlock_SD_t* cMdfBlock_SD_ctor_fromIO(cIO_s* source) {
  return cMdfBlockPayload_constructFrom<cMdfBlock_SD_t>(source, cMdfBlock_SD_ctor);
}

// The stream is a member of the block: it must not be used after the block is gone, and its users
// share one position.
cIO_s* cMdfBlock_SD_getIOInterface(cMdfBlock_SD_t* block) {
  return block ? &block->payload.io : nullptr;
}

}  // extern "C"
