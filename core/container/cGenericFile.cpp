/*
 * Reads the container header from the start of a stream, with its numbers in big-endian order, and
 * accepts it only when it is complete and starts with the expected magic.
 */
#include "velquin/cGenericFile.h"

#include <cstring>

#include "velquin/cSerializer.h"

namespace {

const uint8_t magic_bytes[cGenericFile_magicSize] = {'G', 'e', 'n', 'e', 'r', 'i',
                                                     'c', ' ', 'F', 'i', 'l', 'e'};

}  // namespace

extern "C" bool cGenericFile_readHeader(cIO_s* stream, cGenericFileHeader* header) {
  if (!stream || !header) return false;
  cIO_seek(stream, 0, cIO_seekDirection_start);
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  // Every field is attempted even after a failure, as the fields are independent.
  bool ok = cSerializer_readRaw(&serializer, header->magic, sizeof header->magic);
  // The `&=` does not short-circuit, unlike `&&`, so the later reads still run.
  ok &= cSerializer_readU8_BE(&serializer, &header->optionFlag);
  ok &= cSerializer_readU8_BE(&serializer, &header->crcFooterFlag);
  ok &= cSerializer_readU8_BE(&serializer, &header->kind);
  ok &= cSerializer_readU8_BE(&serializer, &header->version);
  ok &= cSerializer_readU32_BE(&serializer, &header->identifier);
  // The magic is compared only after complete reads. On a false return the header may be partly
  // filled.
  return ok && std::memcmp(header->magic, magic_bytes, sizeof magic_bytes) == 0;
}
