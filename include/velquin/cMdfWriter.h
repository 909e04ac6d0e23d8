#ifndef VELQUIN_CMDFWRITER_H
#define VELQUIN_CMDFWRITER_H

/* Writes records into a new MDF 4 file as they arrive. Each group is a data
 * group of its own with one channel group of fixed-size records: a float64
 * time master in the first 8 bytes, then one composed channel whose
 * components the group's layout lists, and an acquisition source of type
 * bus. Records go into data blocks (deflated with transposition when asked)
 * that are linked into the file as each is complete; until the writer
 * finishes, the file is marked unfinished with cycle counts of 0, so a
 * writer that dies leaves a file readers read up to its last complete
 * block. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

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

enum { cMdfWriterChannel_unsigned = 0, cMdfWriterChannel_bytes = 10 };

/* A component of the composed channel: "<kind>.<field>" at a place of the
 * record; dataType one of cMdfWriterChannel_*. */
typedef struct cMdfWriterChannel {
  const char* name;
  uint32_t byteOffset;
  uint8_t bitOffset;
  uint32_t bitCount;
  uint8_t dataType;
} cMdfWriterChannel;

typedef struct cMdfWriterGroupLayout {
  const char* kindName;   /* the composed channel: "CAN_DataFrame", ... */
  const char* sourceName; /* the acquisition source and name: "CAN1", ... */
  bool lin;               /* the source is a LIN bus, else CAN */
  const cMdfWriterChannel* components;
  size_t componentCount;
  uint32_t recordBytes; /* the time stamp's 8 included */
} cMdfWriterGroupLayout;

typedef struct cMdfWriter cMdfWriter;

/* Writes the head of the file (identification, header, file history) at
 * the stream's start; the stream stays the caller's and must outlive the
 * writer. Null with a reason on failure. */
cMdfWriter* cMdfWriter_open(cIO_s* stream, const cMdfWriterOptions* options);
/* Adds a group to the file; its index, or -1 with a reason. */
int cMdfWriter_addGroup(cMdfWriter* writer, const cMdfWriterGroupLayout* layout);
/* Room for the group's next record (recordBytes, to be filled whole); valid
 * until the next call on the writer. */
uint8_t* cMdfWriter_nextRecord(cMdfWriter* writer, int group);
/* Takes the record filled in; a full block is written then. */
bool cMdfWriter_commitRecord(cMdfWriter* writer, int group);
/* Writes every group's buffered records as a block now. */
bool cMdfWriter_flush(cMdfWriter* writer);
/* Writes what is buffered, the cycle counts, and marks the file finished. */
bool cMdfWriter_finish(cMdfWriter* writer);
/* Releases the writer; a writer not finished leaves the file unfinished. */
void cMdfWriter_close(cMdfWriter* writer);

#ifdef __cplusplus
}
#endif

#endif
