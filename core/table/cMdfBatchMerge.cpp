// The merge of several sources' batches. At each step the source whose next
// row comes first hands on the run of its rows that no other source's next
// row comes before, in one copy a column.
#include "velquin/cMdfBatchMerge.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

constexpr int64_t kNoTimeKey = std::numeric_limits<int64_t>::max();

template <class Value>
void appendRange(std::vector<Value>& into, const std::vector<Value>& from, size_t begin,
                 size_t end) {
  if (from.size() >= end) {
    into.insert(into.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
                from.begin() + static_cast<std::ptrdiff_t>(end));
  } else {  // a column the producer left out: zeros, as a field the kind lacks
    into.resize(into.size() + (end - begin), Value{});
  }
}

}  // namespace

int64_t cMdfBatchMerge_key(int64_t latest, int64_t timeNs) {
  return std::max(latest, timeNs == cMdfBatch_noTime ? kNoTimeKey : timeNs);
}

struct cMdfBatchMerge::Held {
  int32_t number = 0;
  std::unique_ptr<cMdfBatchFeed> feed;
  std::unique_ptr<cMdfBatch> batch;
  std::vector<int64_t> keys;  // one per row of the batch
  size_t position = 0;
  int64_t latest = std::numeric_limits<int64_t>::min();

  bool empty() const { return !batch || position >= batch->rows; }
  int64_t headKey() const { return keys[position]; }
  // Whether this source's next row comes before the other's.
  bool before(const Held& other) const {
    return headKey() < other.headKey() || (headKey() == other.headKey() && number < other.number);
  }

  // The next non-empty batch; false at the end of the source or on failure
  // (*error set).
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

cMdfBatchMerge::cMdfBatchMerge(std::vector<std::unique_ptr<cMdfBatchFeed>> sources,
                               size_t batchRows)
    : m_batchRows(std::clamp<size_t>(batchRows, 1, cMdfBatch_maxRows)) {
  int32_t number = 0;
  for (std::unique_ptr<cMdfBatchFeed>& source : sources) {
    auto held = std::make_unique<Held>();
    held->number = number++;
    held->feed = std::move(source);
    m_held.push_back(std::move(held));
  }
}

cMdfBatchMerge::~cMdfBatchMerge() = default;

// Every source's batch holds a row still to hand on; the ended sources go.
bool cMdfBatchMerge::refill(std::string* error) {
  for (size_t i = 0; i < m_held.size();) {
    Held& held = *m_held[i];
    if (!held.empty() || held.refill(error)) {
      ++i;
    } else if (!error->empty()) {
      return false;
    } else {
      m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return true;
}

void cMdfBatchMerge::takeRun(Held& from, size_t end, cMdfBatch& into) {
  const cMdfBatch& batch = *from.batch;
  const size_t begin = from.position;
  appendRange(into.timeNs, batch.timeNs, begin, end);
  for (auto column :
       {&cMdfBatch::kind, &cMdfBatch::busChannel, &cMdfBatch::ide, &cMdfBatch::dir, &cMdfBatch::edl,
        &cMdfBatch::esi, &cMdfBatch::brs, &cMdfBatch::remote, &cMdfBatch::errorType,
        &cMdfBatch::receivedDataBytesCount, &cMdfBatch::dlc, &cMdfBatch::dataLength}) {
    appendRange(into.*column, batch.*column, begin, end);
  }
  appendRange(into.id, batch.id, begin, end);
  const int32_t first = batch.payloadOffsets[begin];
  const int32_t base = static_cast<int32_t>(into.payload.size());
  for (size_t row = begin + 1; row <= end; ++row) {
    into.payloadOffsets.push_back(base + (batch.payloadOffsets[row] - first));
  }
  into.payload.insert(into.payload.end(), batch.payload.begin() + first,
                      batch.payload.begin() + batch.payloadOffsets[end]);
  into.source.resize(into.source.size() + (end - begin), from.number);
  into.rows += end - begin;
  from.position = end;
}

std::unique_ptr<cMdfBatch> cMdfBatchMerge::next(std::string* error) {
  if (m_failed) return nullptr;
  auto merged = std::make_unique<cMdfBatch>();
  merged->payloadOffsets.assign(1, 0);
  while (merged->rows < m_batchRows) {
    if (!refill(error)) {
      m_failed = true;
      m_held.clear();
      return nullptr;
    }
    if (m_held.empty()) break;
    Held* first = m_held.front().get();
    for (const auto& held : m_held) {
      if (held->before(*first)) first = held.get();
    }
    const Held* second = nullptr;
    for (const auto& held : m_held) {
      if (held.get() != first && (!second || held->before(*second))) second = held.get();
    }
    const size_t room = m_batchRows - merged->rows;
    size_t end = first->batch->rows;
    if (second) {
      // The rows of `first` before the other sources' next row: a tie goes
      // to the lower source number.
      const auto keys = first->keys.begin();
      const auto bound =
          first->number < second->number
              ? std::upper_bound(keys + first->position, first->keys.end(), second->headKey())
              : std::lower_bound(keys + first->position, first->keys.end(), second->headKey());
      end = static_cast<size_t>(bound - keys);
    }
    end = std::min(end, first->position + room);
    if (first->position == 0 && end == first->batch->rows && end == room && merged->rows == 0) {
      // A whole batch of the size asked for in one run: handed on as it is.
      std::unique_ptr<cMdfBatch> whole = std::move(first->batch);
      whole->source.assign(whole->rows, first->number);
      return whole;
    }
    takeRun(*first, end, *merged);
  }
  return merged->rows > 0 ? std::move(merged) : nullptr;
}
