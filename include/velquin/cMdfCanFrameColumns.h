#ifndef VELQUIN_CMDFCANFRAMECOLUMNS_H
#define VELQUIN_CMDFCANFRAMECOLUMNS_H

// CAN data frames decoded straight into column arrays. A sorted data group
// whose channel group holds plain CAN data frames (every field one load of
// the record, the payload a fixed byte array: what the decoders call a
// straight frame) is read in large pieces, and each record's fields go
// into their arrays with no message in between. The values are the ones
// walking the group's messages gives, row for row; a group of any other
// shape is walked message by message instead.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "velquin/cBusMsgKinds.h"
#include "velquin/cIO.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfDecodeRule.h"

// A column's element: a bool is a byte of 0 or 1.
template <class Type>
using cMdfCanFrameColumnElement = std::conditional_t<std::is_same_v<Type, bool>, uint8_t, Type>;

// Where the next rows go: one array per column of the kind's table
// (cBusMsgKinds.h) and the time stamps, each with room for `rows` values;
// the payload has room for `payloadRoom` bytes. The data length is the
// logged one, at most 64.
struct cMdfCanFrameColumnsRun {
  size_t rows = 0;
#define RUN_ARRAY(member, rule, Type, ...) cMdfCanFrameColumnElement<Type>* member = nullptr;
  VELQUIN_CAN_DATA_FRAME_FIELDS(RUN_ARRAY, RUN_ARRAY, VELQUIN_SKIP, VELQUIN_SKIP)
#undef RUN_ARRAY
  // Row i's payload (dataLength bytes) follows row i-1's; payloadEnds[i] is
  // payloadStart plus the bytes written up to and including row i.
  uint8_t* payload = nullptr;
  size_t payloadRoom = 0;
  uint64_t* payloadEnds = nullptr;
  uint64_t payloadStart = 0;
};

class cMdfCanFrameColumns {
 public:
  // The most payload bytes one row takes.
  static constexpr size_t kMaxRowPayload = 64;

  // Whether the group's records can be decoded this way.
  static bool fits(const cMdfBlock_DG_t* group);
  // A decoder at the group's first record; null when the group does not
  // fit or memory runs out. Says the group's decode notes, as a walker of
  // its messages does. The group must outlive the decoder.
  static std::unique_ptr<cMdfCanFrameColumns> open(cMdfBlock_DG_t* group);
  ~cMdfCanFrameColumns();
  cMdfCanFrameColumns(const cMdfCanFrameColumns&) = delete;
  cMdfCanFrameColumns& operator=(const cMdfCanFrameColumns&) = delete;

  // Whether another record follows, read in if need be. Not at the end of
  // the records, nor where the data cannot be read further (a walk of the
  // messages ends there too), nor when memory ran out (*failed true).
  bool more(bool* failed);
  // Decodes the next records into the run: as many as it has room for
  // (rows, and a whole row's most payload bytes) and as have been read in,
  // at least one after more(). Returns how many, with the payload bytes
  // they took in *payloadBytes.
  size_t decode(const cMdfCanFrameColumnsRun& run, size_t* payloadBytes);

  // The same in two steps over records where they lie, so that several
  // threads can each take a share of a piece (as more() read it in; valid
  // until the next more()). piece() gives the next record's first byte, the
  // whole records from it on and the bytes that may be read from it (the
  // records, and behind them what the piece holds). decodeFields() and
  // copyPayloads() only read the decoder and the records: any thread may
  // call them at once on rows of its own. skip() moves past the records
  // they took.
  const uint8_t* piece(size_t* records, uint64_t* readable) const;
  void skip(size_t records);
  // The fields and time stamps of `run.rows` records from `records` on
  // (run.payload is not used); the data length of each, as decode() gives
  // it, says how many payload bytes copyPayloads() writes for it.
  void decodeFields(const uint8_t* records, const cMdfCanFrameColumnsRun& run) const;
  // Only the time stamps of `rows` records, as decodeFields() gives them.
  void decodeTimes(const uint8_t* records, size_t rows, double* times) const;
  // Back at the first record, for a second pass over the records.
  void rewind();
  // The payload of each of `rows` records one behind the other into out,
  // lengths[i] bytes for record i; what lies in the record beyond its field
  // is zeros. Writes nothing at or past outEnd.
  void copyPayloads(const uint8_t* records, uint64_t readable, size_t rows, const uint8_t* lengths,
                    uint8_t* out, const uint8_t* outEnd) const;

  struct Layout;  // where a record's fields lie; the decoder's own

 private:
  explicit cMdfCanFrameColumns(const cMdfRecordInfo& info);
  size_t recordsInPiece() const;
  bool movePiece(bool* failed);
  bool placePiece(bool* failed);
  void usePiece(const uint8_t* bytes, uint64_t length, bool lent);

  std::unique_ptr<Layout> m_layout;
  const cMdfBlock_DG_t* m_group = nullptr;
  cIO_s* m_records = nullptr;
  uint64_t m_size = 0;      // the record bytes' length
  uint64_t m_position = 0;  // the next record's first byte
  bool m_ended = false;     // a read came short: nothing more arrives
  // The record bytes from m_pieceStart on: lent where they lie (and valid
  // until the next view or read of the records), or read into the window,
  // which has a row's most payload bytes of room behind them.
  const uint8_t* m_piece = nullptr;
  uint64_t m_pieceStart = 0;
  uint64_t m_pieceLength = 0;
  bool m_pieceLent = false;
  std::vector<uint8_t> m_window;
};

#endif
