#ifndef VELQUIN_CMDFBATCHMERGE_H
#define VELQUIN_CMDFBATCHMERGE_H

// The batches of several sources (the files of a fleet) as one time-ordered
// stream of batches of at most N rows, each row with the number of its
// source (its place in the list given) in cMdfBatch::source.
//
// Every source's batches come in its own time order. Rows are ordered by
// the time merge of core/decode/timeMerge.h, the one the message merge puts
// a file's data groups in: by (key, source number, place in the source),
// where a row's key is cMdfBatchMerge_key, the latest time at or before it
// in its source, a row without a time counting as after every time. So
// equal times keep the order of the sources, then each source's own order,
// rows without a time come last, and a source's own order is never changed.
//
// A batch whose rows all come before every other source's next row (a
// source left alone, files that do not overlap in time) goes on as it is;
// otherwise the runs of rows that come before the next source's head are
// gathered into a new batch. The merge holds one batch per source, and while
// it makes a batch also the batches that batch's runs read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velquin/cMdfArrow.h"

// The ordering key of a row of time timeNs after a row of key latest in the
// same source (the first row's latest: INT64_MIN).
int64_t cMdfBatchMerge_key(int64_t latest, int64_t timeNs);

class cMdfBatchMerge : public cMdfBatchFeed {
 public:
  // batchRows is clamped to 1 .. cMdfBatch_maxRows. names: what a failure
  // calls each source ("while reading NAME"); without, its number.
  cMdfBatchMerge(std::vector<std::unique_ptr<cMdfBatchFeed>> sources, size_t batchRows,
                 std::vector<std::string> names = {});
  ~cMdfBatchMerge() override;
  cMdfBatchMerge(const cMdfBatchMerge&) = delete;
  cMdfBatchMerge& operator=(const cMdfBatchMerge&) = delete;

  // The next merged batch (with `source` filled); null at the end, or on
  // failure with the failing source's reason and name in *error (the merge
  // then stays ended).
  std::unique_ptr<cMdfBatch> next(std::string* error) override;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

#endif
