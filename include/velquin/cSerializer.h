#ifndef VELQUIN_CSERIALIZER_H
#define VELQUIN_CSERIALIZER_H

/* A cursor over a stream that reads and writes the fixed-width little-endian
 * fields of MDF blocks (and the big-endian ones of container headers). Before
 * every field it seeks to base + cursor itself, so several serializers and
 * other code can share one stream. Each call reports success as a bool and
 * leaves the cursor where it was on failure; nothing is sticky. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cSerializer {
  cIO_s* stream;   /* not owned */
  int64_t base;    /* stream position when the serializer was initialised */
  uint64_t cursor; /* bytes consumed or produced since base */
} cSerializer;

/* Initialises in place at the stream's current position; returns serializer. */
cSerializer* cSerializer_ctor(cSerializer* serializer, cIO_s* stream);

/* Passes over reserved bytes without touching the stream. */
bool cSerializer_skip(cSerializer* serializer, uint64_t count);

bool cSerializer_readU8(cSerializer* serializer, uint8_t* value);
bool cSerializer_readU16(cSerializer* serializer, uint16_t* value);
bool cSerializer_readU32(cSerializer* serializer, uint32_t* value);
bool cSerializer_readU64(cSerializer* serializer, uint64_t* value);
bool cSerializer_readI8(cSerializer* serializer, int8_t* value);
bool cSerializer_readI16(cSerializer* serializer, int16_t* value);
bool cSerializer_readI32(cSerializer* serializer, int32_t* value);
bool cSerializer_readI64(cSerializer* serializer, int64_t* value);
bool cSerializer_readF32(cSerializer* serializer, float* value);
bool cSerializer_readF64(cSerializer* serializer, double* value);
bool cSerializer_readBool(cSerializer* serializer, bool* value);
bool cSerializer_readU8_BE(cSerializer* serializer, uint8_t* value);
bool cSerializer_readU32_BE(cSerializer* serializer, uint32_t* value);

bool cSerializer_writeU8(cSerializer* serializer, const uint8_t* value);
bool cSerializer_writeU16(cSerializer* serializer, const uint16_t* value);
bool cSerializer_writeU32(cSerializer* serializer, const uint32_t* value);
bool cSerializer_writeU64(cSerializer* serializer, const uint64_t* value);
bool cSerializer_writeI8(cSerializer* serializer, const int8_t* value);
bool cSerializer_writeI16(cSerializer* serializer, const int16_t* value);
bool cSerializer_writeI32(cSerializer* serializer, const int32_t* value);
bool cSerializer_writeI64(cSerializer* serializer, const int64_t* value);
bool cSerializer_writeF32(cSerializer* serializer, const float* value);
bool cSerializer_writeF64(cSerializer* serializer, const double* value);
bool cSerializer_writeBool(cSerializer* serializer, const bool* value);

/* Reads exactly length bytes into buffer. */
bool cSerializer_readRaw(cSerializer* serializer, void* buffer, uint64_t length);
/* Writes the bytes of a view; no terminator. */
bool cSerializer_writeCsview(cSerializer* serializer, const char* data, uint64_t length);

#ifdef __cplusplus
}

#include <string>

/* Appends exactly length bytes from the stream to text. On failure text keeps
 * its previous content. Storage grows only as bytes actually arrive, so a
 * hostile length costs no more memory than the stream holds. */
bool cSerializer_readCstr(cSerializer* serializer, std::string* text, uint64_t length);
/* Write the bytes of the string, without terminator or padding. */
bool cSerializer_writeCstr(cSerializer* serializer, std::string text);
bool cSerializer_writeCstrP(cSerializer* serializer, const std::string* text);
#endif

#endif
