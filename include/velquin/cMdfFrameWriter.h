#ifndef VELQUIN_CMDFFRAMEWRITER_H
#define VELQUIN_CMDFFRAMEWRITER_H

/* Bus frames, given as columns, into a new MDF 4 bus log through the
 * streaming writer (cMdfWriter.h): a data group per message kind and bus
 * channel, CAN data frames of more than 8 bytes in a group of their own
 * beside it (64-byte payloads), each record in the layout the reader
 * decodes in whole pieces. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "velquin/cIO.h"
#include "velquin/cMdfWriter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A run of frames as columns, `rows` entries each. A null column gives 0 in
 * every row, except `dlc` (derived from the data length) and `dataLength`
 * (the payload's length). Payload of row i: payload[payloadOffsets[i]] up to
 * payload[payloadOffsets[i + 1]], as an Arrow binary array holds it. */
typedef struct cMdfWriterFrames {
  size_t rows;
  const int64_t* timestampNs; /* ns since 1970-01-01 UTC; never null */
  const uint8_t* kind;        /* cMdfRecord_type per row (1 to 4); null: every row `singleKind` */
  uint8_t singleKind;
  const uint8_t* busChannel;
  const uint32_t* id; /* without the extended-id flag (bits above 29 are dropped) */
  const uint8_t* ide;
  const uint8_t* dlc;
  const uint8_t* dataLength;
  const uint8_t* dir; /* 1: transmitted */
  const uint8_t* edl;
  const uint8_t* esi;
  const uint8_t* brs;
  const uint8_t* errorType;
  const uint8_t* received;       /* LIN: the bytes received; null: the data length */
  const int32_t* payloadOffsets; /* rows + 1 entries, or null: no payloads */
  const uint8_t* payload;
} cMdfWriterFrames;

typedef struct cMdfFrameWriter cMdfFrameWriter;

/* As cMdfWriter_open. */
cMdfFrameWriter* cMdfFrameWriter_open(cIO_s* stream, const cMdfWriterOptions* options);
/* Adds the frames, which must come in time order (no frame earlier than the
 * one before it). False with a reason; the file then holds the frames of
 * the blocks written before. */
bool cMdfFrameWriter_write(cMdfFrameWriter* writer, const cMdfWriterFrames* frames);
bool cMdfFrameWriter_flush(cMdfFrameWriter* writer);
bool cMdfFrameWriter_finish(cMdfFrameWriter* writer);
/* Frames taken so far. */
uint64_t cMdfFrameWriter_frameCount(const cMdfFrameWriter* writer);
void cMdfFrameWriter_close(cMdfFrameWriter* writer);

#ifdef __cplusplus
}

#include <utility>
#include <vector>

#include "velquin/cMdf.h"

/* Which frames of the files are written: kinds (bit 1 << message type), a
 * time range [startNs, endNs) in ns since 1970 UTC, bus channels and
 * inclusive identifier ranges (each empty for all). */
struct cMdfFrameFilter {
  uint32_t kinds = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4);
  int64_t startNs = INT64_MIN;
  int64_t endNs = INT64_MAX;
  std::vector<uint8_t> channels;
  std::vector<std::pair<uint32_t, uint32_t>> idRanges;
};

/* Writes the frames of the files that pass the filter, merged in time order
 * (on equal times the file given first, then each file's own order).
 * Frames without a usable time are counted in *withoutTime and left out.
 * False with a reason. */
bool cMdfFrameWriter_writeFiles(cMdfFrameWriter* writer, cMdf* const* files, size_t count,
                                const cMdfFrameFilter& filter, uint64_t* withoutTime);
#endif

#endif
