#ifndef VELQUIN_TABLE_BATCHPREPARER_H
#define VELQUIN_TABLE_BATCHPREPARER_H

// Fresh batches made ready on another thread while the current one is
// filled: a consumer that takes every batch (a table kept whole) needs new
// memory for each, and faulting its pages in costs about as much as
// decoding the rows. At most one batch waits ready, so memory stays bounded
// by the batch size.

#include <cstddef>
#include <future>
#include <memory>

#include "velquin/cMdfBatch.h"

class cMdfBatchPreparer {
 public:
  explicit cMdfBatchPreparer(size_t rows) : m_rows(rows) {}
  // Waits for a batch still being made.
  ~cMdfBatchPreparer();
  cMdfBatchPreparer(const cMdfBatchPreparer&) = delete;
  cMdfBatchPreparer& operator=(const cMdfBatchPreparer&) = delete;

  // Whether batches of this many rows are worth a thread.
  static bool worthwhile(size_t rows) { return rows >= 16384; }

  // Starts making a batch with room for the rows and their payload.
  void start(size_t payloadPerRow);
  // The batch started, and the next one started; a batch made now when
  // none is ready. Throws std::bad_alloc when memory runs out.
  std::unique_ptr<cMdfBatch> take(size_t payloadPerRow);

 private:
  static std::unique_ptr<cMdfBatch> make(size_t rows, size_t payloadBytes);

  size_t m_rows;
  std::future<std::unique_ptr<cMdfBatch>> m_next;
};

#endif
