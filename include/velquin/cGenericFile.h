#ifndef VELQUIN_CGENERICFILE_H
#define VELQUIN_CGENERICFILE_H

/* The 20-byte common header of "Generic File" containers: the magic, two
 * flags, the kind, the version and a big-endian identifier. The readers of
 * each kind check the fields that concern them. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { cGenericFile_headerSize = 20, cGenericFile_magicSize = 12 };

enum { cGenericFile_kindCompressed = 0x22, cGenericFile_kindEncrypted = 0x11 };

typedef struct cGenericFileHeader {
  uint8_t magic[cGenericFile_magicSize];
  uint32_t identifier;
  uint8_t optionFlag;
  uint8_t crcFooterFlag;
  uint8_t version;
  uint8_t kind;
} cGenericFileHeader;

/* True when the stream begins with a complete common header whose magic is
 * "Generic File"; kind, version and flags are not checked. Moves the stream:
 * callers seek before they read on. */
bool cGenericFile_readHeader(cIO_s* stream, cGenericFileHeader* header);

#ifdef __cplusplus
}
#endif

#endif
