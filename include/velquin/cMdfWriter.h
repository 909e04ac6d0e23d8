#ifndef VELQUIN_CMDFWRITER_H
#define VELQUIN_CMDFWRITER_H

/* Writes bus frames into a new MDF 4 file as they arrive, in the bus-logging
 * layout: a data group per message kind and bus channel (CAN data frames of
 * more than 8 bytes in a group of their own beside it), each with one channel
 * group of fixed-size records behind a float64 time master, an acquisition
 * source of type bus, and the records in data blocks (deflated with
 * transposition when asked) that are linked into the file as each is
 * complete. Until the writer finishes, the file is marked unfinished with
 * cycle counts of 0: a writer that dies leaves a file readers read up to its
 * last complete block. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Numbered as the reader's message types. */
typedef enum cMdfWriterKind {
  cMdfWriterKind_canData = 1,
  cMdfWriterKind_canRemote = 2,
  cMdfWriterKind_canError = 3,
  cMdfWriterKind_lin = 4
} cMdfWriterKind;

typedef struct cMdfWriterOptions {
  int64_t startTimeNs; /* the header's start time, ns since 1970-01-01 UTC */
  int16_t timeZoneMinutes;
  int16_t daylightSavingMinutes;
  bool timeOffsetsValid; /* the two offsets above hold */
  const char* comment;   /* the header comment (XML or text), may be null */
  size_t commentLength;
  bool compress;        /* data in ##DZ blocks (transposed records, deflated) */
  uint64_t blockBytes;  /* record bytes per data block; 0: 1 MiB */
  int compressionLevel; /* zlib's 1 to 9; 0: 1 */
} cMdfWriterOptions;

/* A run of frames as columns, `rows` entries each. A null column gives 0 in
 * every row, except `dlc` (derived from the data length) and `dataLength`
 * (the payload's length). Payload of row i: payload[payloadOffsets[i]] up to
 * payload[payloadOffsets[i + 1]], as an Arrow binary array holds it. */
typedef struct cMdfWriterFrames {
  size_t rows;
  const int64_t* timestampNs; /* ns since 1970-01-01 UTC; never null */
  const uint8_t* kind;        /* cMdfWriterKind per row; null: every row `singleKind` */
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
  const int32_t* payloadOffsets; /* rows + 1 entries, or null: no payloads */
  const uint8_t* payload;
} cMdfWriterFrames;

typedef struct cMdfWriter cMdfWriter;

/* Writes the head of the file (identification, header, file history) at
 * the stream's start; the stream stays the caller's and must outlive the
 * writer. Null with a reason on failure. */
cMdfWriter* cMdfWriter_open(cIO_s* stream, const cMdfWriterOptions* options);
/* Adds the frames, which must come in time order (no frame earlier than the
 * one before it). False with a reason; the file then holds the frames of
 * the blocks written before. */
bool cMdfWriter_write(cMdfWriter* writer, const cMdfWriterFrames* frames);
/* Writes every group's buffered records as a block now. */
bool cMdfWriter_flush(cMdfWriter* writer);
/* Writes what is buffered, the cycle counts, and marks the file finished. */
bool cMdfWriter_finish(cMdfWriter* writer);
/* Frames taken so far. */
uint64_t cMdfWriter_frameCount(const cMdfWriter* writer);
/* Releases the writer; a writer not finished leaves the file unfinished. */
void cMdfWriter_close(cMdfWriter* writer);

#ifdef __cplusplus
}
#endif

#endif
