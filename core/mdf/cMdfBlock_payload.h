#ifndef VELQUIN_CORE_MDF_CMDFBLOCK_PAYLOAD_H
#define VELQUIN_CORE_MDF_CMDFBLOCK_PAYLOAD_H

// What data and signal-data blocks share: their load, save and release, and
// the payload stream, whose positions count from the first payload byte and
// are clamped to the payload, never past it.

#include <cstdint>

#include "velquin/cIO.h"
#include "velquin/cMdfBlockPayload.h"

// How a short read from the source moves the position: a data block counts
// the bytes it asked for, a signal-data block the bytes it got.
enum class cMdfPayloadAdvance { byRequested, byDelivered };

// Sets up the embedded payload stream; called by the kinds' constructors.
void cMdfBlockPayload_init(cMdfBlockPayload_t* block, const cIO_vtable_t* payloadTable);
// Takes ownership of source and makes all of it the payload.
bool cMdfBlockPayload_adoptSource(cMdfBlockPayload_t* block, cIO_s* source);

bool cMdfBlockPayload_load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache,
                           const cMdfBlockHeader* header, bool inChain);
bool cMdfBlockPayload_save(cMdfBlock_t* block, cMdfBlockSaveContext* context,
                           cMdfBlock_t* previous);
// Closes an owned source; a borrowed one (the file's) is left alone.
void cMdfBlockPayload_releaseSource(cMdfBlockPayload_t* block);

template <class Kind>
void cMdfBlockPayload_destroy(cMdfBlock_t* block) {
  cMdfBlockPayload_releaseSource(static_cast<Kind*>(block));
  cMdfBlock_destroy<Kind>(block);
}

template <class Kind>
inline constexpr cMdfBlock_vtable_t cMdfBlockPayload_table = {
    cMdfBlockPayload_load, cMdfBlockPayload_save, cMdfBlockPayload_destroy<Kind>, nullptr};

// A kind's constructor: an empty block whose payload stream has the kind's
// operations.
template <class Kind>
cMdfBlock_t* cMdfBlockPayload_construct(cMdfBlockType_t type, const cIO_vtable_t* payloadTable) {
  cMdfBlock_t* block = cMdfBlock_construct<Kind>(type, &cMdfBlockPayload_table<Kind>);
  if (block) cMdfBlockPayload_init(static_cast<Kind*>(block), payloadTable);
  return block;
}

// A kind's constructor from a stream: the block made by `ctor` takes the
// source over; when it cannot, the source stays the caller's.
template <class Kind>
Kind* cMdfBlockPayload_constructFrom(cIO_s* source, cMdfBlock_t* (*ctor)()) {
  auto* block = static_cast<Kind*>(ctor());
  if (block && !cMdfBlockPayload_adoptSource(block, source)) {
    carc_cMdfBlock discard = carc_cMdfBlock_from_ptr(block);
    carc_cMdfBlock_drop(&discard);
    return nullptr;
  }
  return block;
}

cMdfBlockPayload_t* cMdfBlockPayload_of(const cIO_s* stream);
int64_t cMdfBlockPayload_read(cIO_s* stream, void* buffer, uint64_t length,
                              cMdfPayloadAdvance advance);
int64_t cMdfBlockPayload_tell(const cIO_s* stream);
int64_t cMdfBlockPayload_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin);

#endif
