#ifndef VELQUIN_TABLE_STRAIGHTFRAMES_H
#define VELQUIN_TABLE_STRAIGHTFRAMES_H

// The batches of a file whose selected messages all lie in one data group
// of plain CAN data frames in time order: decoded straight into the batch's
// columns by the column decoder, with no message in between. The merge
// would give that group's messages in record order, so the rows are the
// same; any other file goes through the merge.
//
// Rows do not depend on each other, so a batch's rows are shared out among
// a few threads (core/table/batchWorkers.h), each decoding its own rows
// into their places; the payload, whose offsets depend on every row before,
// is copied in a second pass once each share's bytes are known.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "velquin/cMdf.h"
#include "velquin/cMdfBatch.h"
#include "velquin/cMdfCanFrameColumns.h"

class cMdfBatchWorkers;

class cMdfStraightFrames {
 public:
  // Null when the file's selected messages do not lie in one such group, or
  // memory runs out. batchRows: the rows of the batches asked for.
  static std::unique_ptr<cMdfStraightFrames> open(cMdf* file, uint32_t kinds, size_t batchRows);
  ~cMdfStraightFrames();

  // Makes the batch's columns for `room` rows (with room for about
  // payloadPerRow bytes a row) and fills them; returns how many rows it
  // wrote: fewer at the end of the records, or when they could not be read
  // for lack of memory (*failed true). Throws std::bad_alloc when the
  // columns cannot be had.
  size_t fill(cMdfBatch& batch, size_t room, size_t payloadPerRow, uint64_t startTimeNs,
              bool* failed);

  // At most the rows still to come: the records the group's data has room
  // for, less those decoded.
  uint64_t rowsLeft() const { return m_recordsLeft; }
  // About the payload bytes a row takes, from the first records.
  size_t payloadPerRow() const { return m_payloadPerRow; }

  // For a caller that takes every batch: the next batch's columns are made
  // (their fresh memory faulted in) by the workers while they have no rows
  // to decode. readyBatch() gives it, once made; without one, an empty
  // batch for fill() to make. At most one batch waits ready.
  void prepareNext(size_t rows, size_t payloadPerRow);
  std::unique_ptr<cMdfBatch> readyBatch();

 private:
  cMdfStraightFrames(std::unique_ptr<cMdfCanFrameColumns> decoder, uint64_t records,
                     uint64_t recordLength);
  bool recordsInTimeOrder();
  size_t samplePayloadPerRow();
  void runTasks(size_t count, const std::function<void(size_t)>& task);
  void makeColumns(cMdfBatch& batch, size_t room, size_t payloadPerRow);
  void decodeRows(cMdfBatch& batch, size_t row, const uint8_t* records, uint64_t readable,
                  size_t count, uint64_t startTimeNs);

  std::unique_ptr<cMdfCanFrameColumns> m_decoder;
  uint64_t m_recordsLeft;
  uint64_t m_recordLength;
  std::unique_ptr<cMdfBatchWorkers> m_workers;  // null: one thread does it all
  size_t m_payloadPerRow = 0;
  std::vector<size_t> m_shareEnds;    // payload bytes up to each share's end
  std::unique_ptr<cMdfBatch> m_next;  // being made by the workers
  // The payload of the batch readyBatch() gave, and how much of it was
  // faulted in ahead (null once that batch is filled).
  const uint8_t* m_faultedPayload = nullptr;
  size_t m_faultedPayloadBytes = 0;
};

#endif
