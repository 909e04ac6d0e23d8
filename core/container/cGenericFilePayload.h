#ifndef VELQUIN_CORE_CONTAINER_CGENERICFILEPAYLOAD_H
#define VELQUIN_CORE_CONTAINER_CGENERICFILEPAYLOAD_H

// Where the container readers put what they unpack: a spill stream sized so
// that it and the level it is read from stay under the memory threshold,
// filled only with bytes the budget allows.

#include <cstdint>
#include <functional>

#include "velquin/cGenericFileUnpack.h"
#include "velquin/cIO.h"

// Appends bytes that were unpacked near `inputOffset` of the container of
// `kind` ("compressed", "encrypted"). False, with the reason on `unpack`,
// when they would pass a limit (nothing is stored) or cannot be stored; the
// reason (code limit or io) is then in this thread's reason slot.
bool cGenericFilePayload_append(cGenericFileUnpack* unpack, cIO_s* payload, const void* data,
                                uint64_t length, const char* kind, int64_t inputOffset);

// What both readers do around their decoding: `fill` decodes the level
// into a fresh payload, counted against `unpack` (null: the defaults, for
// this input alone). The payload, positioned at its end; null, with nothing
// left open, when it cannot be made or `fill` fails.
using cGenericFilePayload_fill = std::function<bool(cIO_s* payload, cGenericFileUnpack* unpack)>;
cIO_s* cGenericFilePayload_unpack(cIO_s* input, cGenericFileUnpack* unpack,
                                  const cGenericFilePayload_fill& fill);

#endif
