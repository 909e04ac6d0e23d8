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
                           const cMdfBlockHeader* header, cdeq_cMdfBlockP* list);
bool cMdfBlockPayload_save(cMdfBlock_t* block, cMdfBlockSaveContext* context,
                           cMdfBlock_t* previous);
// Closes an owned source; a borrowed one (the file's) is left alone.
void cMdfBlockPayload_releaseSource(cMdfBlockPayload_t* block);

cMdfBlockPayload_t* cMdfBlockPayload_of(const cIO_s* stream);
int64_t cMdfBlockPayload_read(cIO_s* stream, void* buffer, uint64_t length,
                              cMdfPayloadAdvance advance);
int64_t cMdfBlockPayload_tell(const cIO_s* stream);
int64_t cMdfBlockPayload_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin);

#endif
