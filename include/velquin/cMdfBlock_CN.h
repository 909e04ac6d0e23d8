#ifndef VELQUIN_CMDFBLOCK_CN_H
#define VELQUIN_CMDFBLOCK_CN_H

/* A channel: one field of a record (where its bits are, how they are encoded,
 * its name and conversion). A composed channel ("CAN_DataFrame") lists its
 * fields in its composition. */

#include <stdint.h>

#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cMdfChannelType_t {
  cMdfChannelType_fixedLength = 0,
  cMdfChannelType_VLSD = 1,  // the record holds an offset; the value is at the data link
  cMdfChannelType_master = 2,
  cMdfChannelType_virtualData = 6,
  cMdfChannelType_other = 7
} cMdfChannelType_t;

/* The MDF data type plus one; 0 for every type this reader does not decode. */
typedef enum cMdfDataType_t {
  cMdfDataType_unsupported = 0,
  cMdfDataType_uintLE = 1,
  cMdfDataType_uintBE = 2,
  cMdfDataType_floatLE = 5,
  cMdfDataType_floatBE = 6,
  cMdfDataType_byteArray = 11
} cMdfDataType_t;

#ifdef __cplusplus
}

#include <vector>

struct cMdfBlock_CN_t : cMdfBlock_t {
  cdeq_cMdfBlockP composition;  // file order
  cMdfBlockRef name;
  cMdfBlockRef source;
  cMdfBlockRef conversion;
  cMdfBlockRef data;  // signal data or VLSD channel group of a VLSD channel
  cMdfBlockRef unit;
  cMdfBlockRef comment;
  std::vector<cMdfBlockReference> attachments;
  // The channel its values are plotted over (MDF 4.1): data group, channel
  // group, channel; empty when there is none.
  std::vector<cMdfBlockReference> defaultX;
  // Its composition is a channel array instead: the channel is not decoded.
  cMdfBlockRef array;
  // As read; a save writes these back unchanged.
  uint8_t channelTypeRaw;
  uint8_t syncType;
  uint8_t dataTypeRaw;
  uint8_t bitOffset;  // 0..7, added to the byte offset
  uint32_t byteOffset;
  uint32_t bitCount;
  uint32_t flags;
  uint32_t invalidationBitPosition;
  uint8_t precision;
  uint16_t attachmentCount;
  double valueRangeMin;
  double valueRangeMax;
  double limitMin;
  double limitMax;
  double extendedLimitMin;
  double extendedLimitMax;
  // Derived by the load; what the rest of the reader looks at.
  cMdfChannelType_t channelType;
  cMdfDataType_t dataType;
};

extern "C" {
#endif

typedef struct cMdfBlock_CN_t cMdfBlock_CN_t;
typedef struct cMdfBlock_CN_t cMdfBlock_CN;

cMdfBlock_t* cMdfBlock_CN_ctor(void);

/* Null-tolerant accessors: 0 for a null channel (channel type: other). */
uint8_t cMdfBlock_CN_getBitOffset(const cMdfBlock_CN_t* channel);
uint32_t cMdfBlock_CN_getByteOffset(const cMdfBlock_CN_t* channel);
uint32_t cMdfBlock_CN_getBitLength(const cMdfBlock_CN_t* channel);
cMdfDataType_t cMdfBlock_CN_getDataType(const cMdfBlock_CN_t* channel);
cMdfChannelType_t cMdfBlock_CN_getChannelType(const cMdfBlock_CN_t* channel);
/* What a data type as the file stores it (dataTypeRaw) is, for messages:
 * "signed integer, little endian"; "a type MDF 4 does not define" beyond them. */
const char* cMdfBlock_CN_dataTypeName(uint8_t fileDataType);

#ifdef __cplusplus
}
CMDFBLOCK_DECLARE_VIEWS(CN)
#endif

#endif
