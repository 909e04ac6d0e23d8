/*
 * Passes reads and writes through to another stream while folding the bytes actually transferred
 * into a running CRC. Both directions share one register, so the result depends on call order.
 */
#include "velquin/cIO_crc32.h"

#include <new>

#include "velquin/crc32.h"

namespace {

struct cIO_crc32 {
  // Must stay the first member: the casts between stream and record rely on it.
  cIO_s io;
  uint32_t crc;
  cIO_s* inner;  // not owned
};

cIO_crc32* self(cIO_s* stream) { return reinterpret_cast<cIO_crc32*>(stream); }

void fold(cIO_crc32* checksum, const void* bytes, int64_t count) {
  const unsigned char* data = static_cast<const unsigned char*>(bytes);
  uint32_t crc = checksum->crc;
  // A negative count, an error from the inner stream, leaves the register unchanged.
  for (int64_t i = 0; i < count; ++i) crc = update_crc_32(crc, data[i]);
  checksum->crc = crc;
}

int64_t crc32_read(cIO_s* stream, void* buffer, uint64_t length) {
  cIO_crc32* checksum = self(stream);
  const int64_t count = cIO_read(checksum->inner, buffer, length);
  fold(checksum, buffer, count);
  return count;
}

int64_t crc32_write(cIO_s* stream, const void* data, uint64_t length) {
  cIO_crc32* checksum = self(stream);
  const int64_t count = cIO_write(checksum->inner, data, length);
  fold(checksum, data, count);
  return count;
}

int crc32_close(cIO_s* stream) {
  // The inner stream stays open for its owner to close.
  delete self(stream);
  return 0;
}

// With no tell or seek slot, cIO_tell and cIO_seek answer -2 here.
const cIO_vtable_t kCrc32Table = {crc32_read, crc32_write, nullptr, nullptr, crc32_close};

}  // namespace

extern "C" {

cIO_s* cIO_crc32_ctor(cIO_s* inner) {
  if (!inner) return nullptr;
  cIO_crc32* checksum = new (std::nothrow) cIO_crc32{{&kCrc32Table}, 0xFFFFFFFFu, inner};
  return checksum ? &checksum->io : nullptr;
}

uint32_t cIO_crc32_getCRC(const cIO_s* stream) {
  // Any other kind of stream has no register to read.
  if (!stream || stream->vtable != &kCrc32Table) return 0xFFFFFFFFu;
  // The raw register, without a final inversion.
  return reinterpret_cast<const cIO_crc32*>(stream)->crc;
}

}  // extern "C"
