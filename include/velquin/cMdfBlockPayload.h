#ifndef VELQUIN_CMDFBLOCKPAYLOAD_H
#define VELQUIN_CMDFBLOCKPAYLOAD_H

/* The record shared by data and signal-data blocks: a payload that is never
 * read into memory but served as a stream onto the stream the block came
 * from (or onto a stream the block was made from and owns). */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cIO.h"
#include "velquin/cMdfBlock.h"

#ifdef __cplusplus
struct cMdfBlockPayload_t;

/* The payload stream embedded in the block. It has no close operation: the
 * block ends it. */
struct cMdfBlockPayloadIO {
  cIO_s io;           // first, so a cIO_s* is a pointer to this record
  uint64_t position;  // next payload byte, 0 .. payload size
  cMdfBlockPayload_t* block;
};

struct cMdfBlockPayload_t : cMdfBlock_t {
  uint64_t dataOffset;  // source position of payload byte 0
  cIO_s* source;
  bool ownsSource;  // made from a stream: closed with the block
  cMdfBlockPayloadIO payload;
};
#endif

#endif
