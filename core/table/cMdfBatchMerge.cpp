// The merge of several sources' batches through the time merge: the source
// on top hands on the run of its rows that come before the next source's
// head, one copy a column; a batch that is such a run whole (a source left
// alone, files that do not overlap in time) goes on as it is.
#include "velquin/cMdfBatchMerge.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "decode/timeMerge.h"
#include "faultedVector.h"

namespace {

constexpr int64_t kNoTimeKey = std::numeric_limits<int64_t>::max();

// Copies rows [begin, end) of a column to row `at` of another; a column the
// feed left out gives zeros, as a field the kind lacks.
template <class Value>
void copyRows(const std::vector<Value>& from, size_t begin, size_t end, std::vector<Value>& into,
              size_t at) {
  if (from.size() >= end) {
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(begin),
              from.begin() + static_cast<std::ptrdiff_t>(end),
              into.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    std::fill_n(into.begin() + static_cast<std::ptrdiff_t>(at), end - begin, Value{});
  }
}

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
  bool handedOn() const { return position >= batch->rows; }

  // The end of the run from the head that comes before the other source's
  // head (the head itself comes before it).
  size_t runEnd(const Source& other) const {
    const auto from = keys.begin() + static_cast<std::ptrdiff_t>(position);
    const auto end = std::partition_point(
        from, keys.begin() + static_cast<std::ptrdiff_t>(rows()), [&](int64_t rowKey) {
          return velquin::decode::comesBefore(rowKey, number, other.key(), other.number);
        });
    return static_cast<size_t>(end - keys.begin());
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

}  // namespace

struct cMdfBatchMerge::State {
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<std::string> names;
  velquin::decode::TimeMerge<Source> heads;
  Source* spent = nullptr;  // handed its batch on; refilled when the merge goes on
  size_t batchRows = 1;
  size_t payloadPerRow = 8;  // the room a fresh batch reserves for each row's payload
  bool started = false;
  bool failed = false;

  // The source back among the heads with its next batch; false on failure.
  bool refill(Source& source, std::string* error) {
    if (source.refill(error)) {
      const size_t perRow = (source.batch->payload.size() + source.rows() - 1) / source.rows();
      payloadPerRow = std::max(payloadPerRow, perRow);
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

  std::unique_ptr<cMdfBatch> freshBatch() const {
    auto batch = std::make_unique<cMdfBatch>();
    batch->resizeRows(batchRows);
    velquin::table::resizeFaulted(batch->source, batchRows);
    velquin::table::reserveFaulted(batch->payload, batchRows * payloadPerRow);
    return batch;
  }

  // Rows [position, end) of the source appended to the batch.
  static void takeRun(Source& from, size_t end, cMdfBatch& into) {
    const cMdfBatch& batch = *from.batch;
    const size_t begin = from.position, at = into.rows;
    copyRows(batch.timeNs, begin, end, into.timeNs, at);
    for (auto column : {&cMdfBatch::kind, &cMdfBatch::busChannel, &cMdfBatch::ide, &cMdfBatch::dir,
                        &cMdfBatch::edl, &cMdfBatch::esi, &cMdfBatch::brs, &cMdfBatch::remote,
                        &cMdfBatch::errorType, &cMdfBatch::receivedDataBytesCount, &cMdfBatch::dlc,
                        &cMdfBatch::dataLength}) {
      copyRows(batch.*column, begin, end, into.*column, at);
    }
    copyRows(batch.id, begin, end, into.id, at);
    std::fill_n(into.source.begin() + static_cast<std::ptrdiff_t>(at), end - begin,
                static_cast<int32_t>(from.number));
    const int32_t first = batch.payloadOffsets[begin];
    const int32_t base = static_cast<int32_t>(into.payload.size()) - first;
    for (size_t row = begin + 1; row <= end; ++row) {
      into.payloadOffsets[at + row - begin] = base + batch.payloadOffsets[row];
    }
    into.payload.insert(into.payload.end(), batch.payload.begin() + first,
                        batch.payload.begin() + batch.payloadOffsets[end]);
    into.rows += end - begin;
    from.position = end;
  }

  std::unique_ptr<cMdfBatch> next(std::string* error) {
    if (!started) {
      started = true;
      for (const auto& source : sources) {
        if (!refill(*source, error)) return fail();
      }
    }
    std::unique_ptr<cMdfBatch> merged;
    while (!merged || merged->rows < batchRows) {
      if (spent != nullptr) {
        Source& source = *spent;
        spent = nullptr;
        if (!refill(source, error)) return fail();
      }
      Source* first = heads.pop();
      if (first == nullptr) break;
      const Source* second = heads.top();
      size_t end = second ? first->runEnd(*second) : first->rows();
      if (!merged && first->position == 0 && end == first->rows() && end <= batchRows) {
        // The whole batch comes before every other source's next row: it
        // goes on as it is.
        std::unique_ptr<cMdfBatch> whole = std::move(first->batch);
        whole->source.assign(whole->rows, static_cast<int32_t>(first->number));
        spent = first;
        return whole;
      }
      if (!merged) merged = freshBatch();
      end = std::min(end, first->position + (batchRows - merged->rows));
      takeRun(*first, end, *merged);
      if (first->handedOn()) {
        spent = first;
      } else {
        heads.push(first);
      }
      // Alone, the batch ends with the source's: its next ones go on whole.
      if (second == nullptr) break;
    }
    if (merged) {
      merged->resizeRows(merged->rows);
      merged->source.resize(merged->rows);
    }
    return merged;
  }

  std::nullptr_t fail() {
    failed = true;
    heads.clear();
    spent = nullptr;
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
