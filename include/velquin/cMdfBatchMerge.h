#ifndef VELQUIN_CMDFBATCHMERGE_H
#define VELQUIN_CMDFBATCHMERGE_H

// The batches of several sources as one time-ordered stream of batches of at
// most N rows, each row with the number of its source (its place in the
// list given) in cMdfBatch::source.
//
// Every source's batches come in its own time order. Rows are ordered by
// (key, source number, place in the source), where a row's key is the
// latest time at or before it in its source, a row without a time counting
// as after every time: equal times keep the order of the sources, then each
// source's own order, and a source's own order is never changed. The merge
// holds one batch per source and the batch it fills.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velquin/cMdfArrow.h"

// The ordering key of a row of time timeNs after a row of key latest in the
// same source.
int64_t cMdfBatchMerge_key(int64_t latest, int64_t timeNs);

class cMdfBatchMerge : public cMdfBatchFeed {
 public:
  // batchRows is clamped to 1 .. cMdfBatch_maxRows.
  cMdfBatchMerge(std::vector<std::unique_ptr<cMdfBatchFeed>> sources, size_t batchRows);
  ~cMdfBatchMerge() override;
  cMdfBatchMerge(const cMdfBatchMerge&) = delete;
  cMdfBatchMerge& operator=(const cMdfBatchMerge&) = delete;

  // The next merged batch (with `source` filled); null at the end, or on
  // failure with the failing source's reason in *error.
  std::unique_ptr<cMdfBatch> next(std::string* error) override;

 private:
  struct Held;
  bool refill(std::string* error);
  void takeRun(Held& from, size_t end, cMdfBatch& into);

  std::vector<std::unique_ptr<Held>> m_held;  // the sources not yet ended
  size_t m_batchRows;
  bool m_failed = false;
};

#endif
