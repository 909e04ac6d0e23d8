#ifndef VELQUIN_CMDFBLOCK_AT_H
#define VELQUIN_CMDFBLOCK_AT_H

/* An attachment: a file embedded in the MDF file (possibly deflated) or named
 * by it, for example the DBC a bus log was recorded with. The chain of
 * attachments lives in the header block's list. */

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
#include <string>

enum : uint16_t {
  cMdfBlock_AT_flagEmbedded = 0x0001,
  cMdfBlock_AT_flagCompressed = 0x0002,  // embedded bytes are deflate (zlib) data
  cMdfBlock_AT_flagMd5Valid = 0x0004
};

struct cMdfBlock_AT_t : cMdfBlock_t {
  cMdfBlockRef fileName;
  cMdfBlockRef mimeType;
  cMdfBlockRef comment;
  uint16_t flags;
  uint16_t creatorIndex;  // the file history entry of the tool that attached it
  unsigned char md5[16];  // of the original file, when flagged valid
  uint64_t originalSize;
  std::string embedded;  // the embedded bytes as stored (compressed or not)
};

extern "C" {
#endif

typedef struct cMdfBlock_AT_t cMdfBlock_AT_t;

cMdfBlock_t* cMdfBlock_AT_ctor(void);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(AT)
#endif

#endif
