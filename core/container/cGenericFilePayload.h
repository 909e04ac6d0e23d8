#ifndef VELQUIN_CORE_CONTAINER_CGENERICFILEPAYLOAD_H
#define VELQUIN_CORE_CONTAINER_CGENERICFILEPAYLOAD_H

// Where the container readers put what they unpack: a spill stream sized so
// that it and the level it is read from stay under the memory threshold,
// filled only with bytes the budget allows.

#include <cstdint>

#include "velquin/cGenericFileUnpack.h"
#include "velquin/cIO.h"

// Counts the level being opened; null when memory runs out.
cIO_s* cGenericFilePayload_create(cGenericFileUnpack* unpack);

// Appends bytes that were unpacked near `inputOffset` of the container of
// `kind` ("compressed", "encrypted"). False, with the reason on `unpack`,
// when they would pass a limit (nothing is stored) or cannot be stored; the
// reason (code limit or io) is then in this thread's reason slot.
bool cGenericFilePayload_append(cGenericFileUnpack* unpack, cIO_s* payload, const void* data,
                                uint64_t length, const char* kind, int64_t inputOffset);

// Records what the finished payload keeps in memory for the next level.
void cGenericFilePayload_finish(cGenericFileUnpack* unpack, const cIO_s* payload);

#endif
