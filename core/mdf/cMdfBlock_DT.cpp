/*
 * Offers the bytes of a data block as a cIO stream. The stream functions forward to the shared
 * payload helpers, and the constructor ties them to each new block through vtableIO.
 */
#include "velquin/cMdfBlock_DT.h"

#include "mdf/cMdfBlock_payload.h"

extern "C" {

int64_t cIO_cMdfBlock_DT_read(cIO_s* stream, void* buffer, uint64_t length) {
  return cMdfBlockPayload_read(stream, buffer, length, cMdfPayloadAdvance::byRequested);
}

int64_t cIO_cMdfBlock_DT_tell(const cIO_s* stream) { return cMdfBlockPayload_tell(stream); }

int64_t cIO_cMdfBlock_DT_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  return cMdfBlockPayload_seek(stream, offset, origin);
}

}  // extern "C"

namespace {

// The entries are positional; the two null slots have no function for this stream.
const cIO_vtable_t vtableIO = {cIO_cMdfBlock_DT_read, nullptr, cIO_cMdfBlock_DT_tell,
                               cIO_cMdfBlock_DT_seek, nullptr};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(DT)

extern "C" {

cMdfBlock_t* cMdfBlock_DT_ctor(void) {
  return cMdfBlockPayload_construct<cMdfBlock_DT_t>(cMdfBlockType_DT, &vtableIO);
}

cMdfBlock_DT_t* cMdfBlock_DT_ctor_fromIO(cIO_s* source) {
  // Passing the constructor gives a block built from a stream the same vtables.
  return cMdfBlockPayload_constructFrom<cMdfBlock_DT_t>(source, cMdfBlock_DT_ctor);
}

cIO_s* cMdfBlock_DT_getIOInterface(cMdfBlock_DT_t* block) {
  // Points into the block, so it must not be used after the block is gone.
  return block ? &block->payload.io : nullptr;
}

uint64_t cMdfBlock_DT_getDataOffset(const cMdfBlock_DT_t* block) {
  return block ? block->dataOffset : 0;
}

}  // extern "C"
