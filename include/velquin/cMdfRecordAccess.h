#ifndef VELQUIN_CMDFRECORDACCESS_H
#define VELQUIN_CMDFRECORDACCESS_H

/* Locating the records of a data group in its data block. Sorted groups
 * (record id size 0) hold records of their one channel group back to back;
 * unsorted groups interleave the records of several channel groups, each
 * behind a record id, and VLSD channel groups hold the variable-length values
 * of another group's channel as (id, 32-bit count, bytes) records. */

#include <stdbool.h>
#include <stdint.h>

#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfDecoders.h"

#ifdef __cplusplus
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

/* Owner of a stream: closes it. */
struct cMdfStreamCloser {
  void operator()(cIO_s* stream) const { cIO_close(stream); }
};
typedef std::unique_ptr<cIO_s, cMdfStreamCloser> cMdfOwnedStream;

/* The position of one walk over a data group and what the current record
 * decodes from. Several states may walk one data group independently. */
struct cMdfBlock_DG_iteratorState {
  uint64_t position; /* payload offset of the next record */
  cMdfDecoderInput input;
  /* The payload bytes [pieceStart, pieceStart + pieceLength) that records
   * are decoded from where they lie: lent by the record bytes (a mapped file,
   * an inflated block) where they can, else the window, which holds bytes
   * read ahead from a record's start on, so a walk reads the data block in
   * large pieces. A lent piece is valid while the records stream is open and
   * not read elsewhere: opening it anew drops the piece. */
  const uint8_t* piece;
  uint64_t pieceStart;
  uint64_t pieceLength;
  std::string window;
  std::string variableLength; /* the current record's variable-length entries */
  cMdfDecoderFn decoder;
  /* The record map of the group last walked with this state: a group keeps
   * its map in one place for its life (a rebuild refills it), so a walk
   * finds it once instead of once a record. */
  const cMdfBlock_DG_t* mapGroup = nullptr;
  const cMdfRecordMap* map = nullptr;
  /* The records' length while the group's records are each their bytes
   * alone and the last one read was read in full by the general path: the
   * next one then needs only its place in the piece; 0 otherwise. */
  uint64_t plainLength = 0;
  /* Records read so far per record id, kept only for channel groups with a
   * virtual channel (whose value is the record's index). */
  std::unordered_map<uint64_t, uint64_t> recordCounts;
  /* The index of the record a seek moved to, which the counts above cannot
   * know; UINT64_MAX once that record is read. */
  uint64_t seekRecordIndex = UINT64_MAX;
  /* Set when a read stopped at damaged blocks and the position moved behind
   * them: the walk reads on from there. */
  bool resumed = false;
  /* The data group's record bytes (cMdfRecordBytes), opened by the first
   * read, and those of the signal data read so far, by block: each keeps
   * the compressed block it is in inflated for the next record. */
  cMdfOwnedStream records;
  std::vector<std::pair<const cMdfBlock_t*, cMdfOwnedStream>> signalData;
};

struct cMdfRawRecord {
  uint64_t recordId;
  /* Fixed-length record: its bytes behind the id. VLSD record: the 32-bit
   * count and the bytes. */
  std::string bytes;
};

typedef struct cMdf cMdf;

/* The decoding layer keeps a data group's record map (and why its records
 * give no message) beside the group, in its layer slot. */

/* The record map as last built, built now if it never was; empty for a null
 * group or when memory runs out. Stays valid until the next rebuild. */
const cMdfRecordMap& cMdfBlock_DG_recordMap(const cMdfBlock_DG_t* group);
/* Whether a record of the group gives a message of a type in `kinds` (the
 * bit 1 << type of every cMdfRecord_type asked for). */
bool cMdfBlock_DG_holdsRecordTypes(const cMdfBlock_DG_t* group, uint32_t kinds);
/* Why records give no message, as of the map's last build. */
const cMdfDecodeNotes& cMdfBlock_DG_decodeNotes(const cMdfBlock_DG_t* group);

/* Rebuilds the record map from the channel groups: per record id the record
 * length, the group's rules and the decoder its names and source call for.
 * A data group that cannot be read safely gets an empty map (no records):
 * a record id size other than 0, 1, 2, 4 or 8, or a sorted group whose
 * records would be 0 bytes long. */
void cMdfBlock_DG_updateRecordMap(cMdfBlock_DG_t* group);

/* Logs at warning level why records of the group give no message (its
 * decode notes), once after each build of the record map; message containers
 * do so when made, so a reader hears it before the first record. */
void cMdfBlock_DG_logDecodeNotes(cMdfBlock_DG_t* group);

/* Logs at warning level, once per group, that a record was skipped because
 * it sets the invalidation bit of the named channel. */
void cMdfBlock_DG_logSkippedInvalidRecord(cMdfBlock_DG_t* group, const char* channel);

/* Where the group's records go on behind the damaged compressed blocks that
 * stopped a read of [from, to) of its record bytes (cMdfRecordBytes_open):
 * the first whole record behind them; UINT64_MAX when no damage stopped it. */
uint64_t cMdfBlock_DG_resumePosition(const cMdfBlock_DG_t* group, cIO_s* records, uint64_t from,
                                     uint64_t to);

/* Not null, record id size 0 and exactly one channel group. */
bool cMdfBlock_DG_isSorted(const cMdfBlock_DG_t* group);

bool cMdfBlock_DG_iteratorState_init(cMdfBlock_DG_iteratorState* state,
                                     const cMdfBlock_DG_t* group);
void cMdfBlock_DG_iteratorState_drop(cMdfBlock_DG_iteratorState* state);

/* Reads the record at the state's position and moves past it; the returned
 * input (inside the state) is valid until the next call with the state.
 * Null when no record follows: end of data, an unknown record id, a short
 * record, no data block. A VLSD record that does not directly follow its
 * parent is skipped. */
const cMdfDecoderInput* cMdfBlock_DG_at(cMdfBlock_DG_t* group, cMdfBlock_DG_iteratorState* state);

/* Moves the state to a record read before at payload position position,
 * whose input then said recordIndex: the next cMdfBlock_DG_at reads it again
 * as it was read then, whatever was read in between. */
void cMdfBlock_DG_seek(cMdfBlock_DG_iteratorState* state, uint64_t position, uint64_t recordIndex);

/* Copies the record at the payload position into out and returns the payload
 * bytes it occupies (record id included), or 0xFFFFFFFF when there is none. */
uint32_t cMdfBlock_DG_getRecordDataRaw(const cMdf* file, const cMdfBlock_DG_t* group,
                                       uint64_t position, cMdfRawRecord* out);
/* The same from the group's record bytes opened once (cMdfRecordBytes_open
 * of its data link), for walks that read record after record. */
uint32_t cMdfBlock_DG_readRawRecord(cIO_s* records, const cMdfBlock_DG_t* group, uint64_t position,
                                    cMdfRawRecord* out);

#endif

#endif
