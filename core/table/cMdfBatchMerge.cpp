// The merge of several sources' batches through the time merge. A merged
// batch is made in two passes: the order, as runs of rows of one source that
// come before the next source's head (found by keys alone), then one gather
// a column over the runs. A batch that is such a run whole (a source left
// alone, files that do not overlap in time) goes on as it is.
#include "velquin/cMdfBatchMerge.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "decode/timeMerge.h"
#include "faultedVector.h"

namespace {

constexpr int64_t kNoTimeKey = std::numeric_limits<int64_t>::max();

}  // namespace

int64_t cMdfBatchMerge_key(int64_t latest, int64_t timeNs) {
  return std::max(latest, timeNs == cMdfBatch_noTime ? kNoTimeKey : timeNs);
}

namespace {

// One source: its feed, the batch it holds and that batch's row keys.
struct Source {
  size_t number = 0;
  std::unique_ptr<cMdfBatchFeed> feed;
  std::unique_ptr<cMdfBatch> batch;
  std::vector<int64_t> keys;  // one per row of the batch
  size_t position = 0;        // the head: the first row not handed on
  int64_t latest = std::numeric_limits<int64_t>::min();

  int64_t key() const { return keys[position]; }
  size_t rank() const { return number; }
  size_t rows() const { return batch->rows; }

  // The end of the run from the head that comes before the other source's
  // head (the head itself comes before it). Runs are often short where
  // sources interleave: the search gallops from the head.
  size_t runEnd(const Source& other) const {
    const int64_t otherKey = other.key();
    const auto before = [&](int64_t rowKey) {
      return velquin::decode::comesBefore(rowKey, number, otherKey, other.number);
    };
    size_t known = position, step = 1, probe = position + 1;
    while (probe < rows() && before(keys[probe])) {
      known = probe;
      step *= 2;
      probe = position + step;
    }
    const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(known + 1);
    const auto end = keys.begin() + static_cast<std::ptrdiff_t>(std::min(probe, rows()));
    return static_cast<size_t>(std::partition_point(begin, end, before) - keys.begin());
  }

  // Holds the next batch with rows: false at the end of the source, or on
  // failure with the feed's reason in *error.
  bool refill(std::string* error) {
    batch.reset();
    while (std::unique_ptr<cMdfBatch> next = feed->next(error)) {
      if (next->rows == 0) continue;
      keys.resize(next->rows);
      for (size_t row = 0; row < next->rows; ++row) {
        latest = cMdfBatchMerge_key(latest, next->timeNs[row]);
        keys[row] = latest;
      }
      batch = std::move(next);
      position = 0;
      return true;
    }
    return false;
  }
};

// Rows [begin, end) of one source's batch, in the merged order.
struct Run {
  const cMdfBatch* batch;
  int32_t source;
  size_t begin, end;
};

// Each run's rows of a column, one after another from `into`; a column the
// feed left out gives zeros, as a field the kind lacks.
template <class Value>
void gather(const std::vector<Run>& runs, std::vector<Value> cMdfBatch::*column, Value* into) {
  for (const Run& run : runs) {
    const std::vector<Value>& from = run.batch->*column;
    if (from.size() < run.end) {
      into = std::fill_n(into, run.end - run.begin, Value{});
      continue;
    }
    const Value* values = from.data();
    for (size_t row = run.begin; row < run.end; ++row) *into++ = values[row];
  }
}

// The runs' rows as one batch.
std::unique_ptr<cMdfBatch> gathered(const std::vector<Run>& runs, size_t rows) {
  auto batch = std::make_unique<cMdfBatch>();
  batch->resizeRows(rows);
  batch->rows = rows;
  velquin::table::resizeFaulted(batch->source, rows);
  size_t payloadBytes = 0;
  for (const Run& run : runs) {
    payloadBytes += static_cast<size_t>(run.batch->payloadOffsets[run.end] -
                                        run.batch->payloadOffsets[run.begin]);
  }
  velquin::table::resizeFaulted(batch->payload, payloadBytes);
  gather(runs, &cMdfBatch::timeNs, batch->timeNs.data());
  for (auto column :
       {&cMdfBatch::kind, &cMdfBatch::busChannel, &cMdfBatch::ide, &cMdfBatch::dir, &cMdfBatch::edl,
        &cMdfBatch::esi, &cMdfBatch::brs, &cMdfBatch::remote, &cMdfBatch::errorType,
        &cMdfBatch::receivedDataBytesCount, &cMdfBatch::dlc, &cMdfBatch::dataLength}) {
    gather(runs, column, (batch.get()->*column).data());
  }
  gather(runs, &cMdfBatch::id, batch->id.data());
  int32_t* source = batch->source.data();
  int32_t* offset = batch->payloadOffsets.data() + 1;
  uint8_t* payload = batch->payload.data();
  int32_t base = 0;
  for (const Run& run : runs) {
    source = std::fill_n(source, run.end - run.begin, run.source);
    const int32_t* offsets = run.batch->payloadOffsets.data();
    const int32_t shift = base - offsets[run.begin];
    for (size_t row = run.begin + 1; row <= run.end; ++row) *offset++ = offsets[row] + shift;
    const size_t bytes = static_cast<size_t>(offsets[run.end] - offsets[run.begin]);
    if (bytes > 0) std::memcpy(payload, run.batch->payload.data() + offsets[run.begin], bytes);
    payload += bytes;
    base += static_cast<int32_t>(bytes);
  }
  return batch;
}

}  // namespace

struct cMdfBatchMerge::State {
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<std::string> names;
  velquin::decode::TimeMerge<Source> heads;
  Source* spent = nullptr;  // handed its batch on whole; refilled when the merge goes on
  std::vector<Run> runs;
  // Batches that runs of the batch being made still read.
  std::vector<std::unique_ptr<cMdfBatch>> retired;
  size_t batchRows = 1;
  bool started = false;
  bool failed = false;

  // The source back among the heads with its next batch; false on failure.
  bool refill(Source& source, std::string* error) {
    if (source.refill(error)) {
      heads.push(&source);
      return true;
    }
    if (error->empty()) return true;  // that source has ended
    const std::string name = source.number < names.size()
                                 ? names[source.number]
                                 : "source " + std::to_string(source.number);
    *error += " (while reading " + name + ")";
    return false;
  }

  std::unique_ptr<cMdfBatch> next(std::string* error) {
    if (!started) {
      started = true;
      for (const auto& source : sources) {
        if (!refill(*source, error)) return fail();
      }
    }
    if (spent != nullptr) {
      Source& source = *spent;
      spent = nullptr;
      if (!refill(source, error)) return fail();
    }
    runs.clear();
    size_t rows = 0;
    while (rows < batchRows) {
      Source* first = heads.top();
      if (first == nullptr) break;
      const Source* second = heads.second();
      size_t end = second ? first->runEnd(*second) : first->rows();
      if (rows == 0 && first->position == 0 && end == first->rows() && end <= batchRows) {
        // The whole batch comes before every other source's next row: it
        // goes on as it is.
        std::unique_ptr<cMdfBatch> whole = std::move(first->batch);
        whole->source.assign(whole->rows, static_cast<int32_t>(first->number));
        heads.popTop();
        spent = first;
        return whole;
      }
      end = std::min(end, first->position + (batchRows - rows));
      runs.push_back(
          {first->batch.get(), static_cast<int32_t>(first->number), first->position, end});
      rows += end - first->position;
      first->position = end;
      if (end < first->rows()) {
        heads.topMoved();
      } else {
        heads.popTop();
        retired.push_back(std::move(first->batch));
        if (!refill(*first, error)) return fail();
      }
      // Alone, the batch ends with the source's: its next ones go on whole.
      if (second == nullptr) break;
    }
    if (rows == 0) return nullptr;
    std::unique_ptr<cMdfBatch> merged = gathered(runs, rows);
    runs.clear();
    retired.clear();
    return merged;
  }

  std::nullptr_t fail() {
    failed = true;
    heads.clear();
    spent = nullptr;
    runs.clear();
    retired.clear();
    sources.clear();
    return nullptr;
  }
};

cMdfBatchMerge::cMdfBatchMerge(std::vector<std::unique_ptr<cMdfBatchFeed>> sources,
                               size_t batchRows, std::vector<std::string> names)
    : m_state(std::make_unique<State>()) {
  m_state->batchRows = std::clamp<size_t>(batchRows, 1, cMdfBatch_maxRows);
  m_state->names = std::move(names);
  m_state->heads.reserve(sources.size());
  for (std::unique_ptr<cMdfBatchFeed>& feed : sources) {
    auto source = std::make_unique<Source>();
    source->number = m_state->sources.size();
    source->feed = std::move(feed);
    m_state->sources.push_back(std::move(source));
  }
}

cMdfBatchMerge::~cMdfBatchMerge() = default;

std::unique_ptr<cMdfBatch> cMdfBatchMerge::next(std::string* error) {
  if (m_state->failed) return nullptr;
  return m_state->next(error);
}
