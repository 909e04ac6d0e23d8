// The frames of a file, through its batch producer (the one time-ordered
// merge), into the statistics. Where the caller allows threads, three share
// the work, each taking about as long: the producer decodes the next
// batches on one, this one counts the traffic of a batch and a third its
// identifiers, so the pass costs little more than the decoding. The
// producer fills its one batch again and again (its memory stays where it
// is) and the columns the statistics read are copied into a few buffers that
// go round: no batch is made anew, and no fresh memory is faulted in.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "velquin/cBusStatistics.h"
#include "velquin/cMdfBatch.h"

namespace {

constexpr size_t batchRows = 65536;
// Batches handed on ahead of their taker: memory stays bounded by a few.
constexpr size_t batchesAhead = 2;

// Batches handed from one thread to another.
template <typename Batch>
class HandOver {
 public:
  explicit HandOver(size_t capacity = batchesAhead) : m_capacity(capacity) {}

  // False once the taker stopped: the giver stops too.
  bool put(Batch batch) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stopped || m_batches.size() < m_capacity; });
    if (m_stopped) return false;
    m_batches.push_back(std::move(batch));
    m_changed.notify_all();
    return true;
  }
  // Null once the giver ended and every batch was taken, or the taker stopped.
  Batch take() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stopped || m_ended || !m_batches.empty(); });
    if (m_stopped || m_batches.empty()) return nullptr;
    Batch batch = std::move(m_batches.front());
    m_batches.pop_front();
    m_changed.notify_all();
    return batch;
  }
  // The giver's: no more batches.
  void end() { set(m_ended); }
  // The taker's: it takes no more.
  void stop() { set(m_stopped); }

 private:
  void set(bool& flag) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    flag = true;
    m_changed.notify_all();
  }

  const size_t m_capacity;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Batch> m_batches;
  bool m_ended = false;
  bool m_stopped = false;
};

// Runs work on a thread of its own, then `done` (also when memory ran out).
class Worker {
 public:
  Worker(std::function<void()> work, std::function<void()> done)
      : m_thread([this, work, done] {
          try {
            work();
          } catch (const std::bad_alloc&) {
            m_outOfMemory = true;
          }
          done();
        }) {}
  ~Worker() { join(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  // After join().
  bool outOfMemory() const { return m_outOfMemory; }

 private:
  bool m_outOfMemory = false;
  std::thread m_thread;
};

bool addOnThisThread(cBusStatistics* statistics, cMdfBatchProducer& producer) {
  // One batch, filled again each time: its memory stays in the cache.
  while (const cMdfBatch* batch = producer.next()) statistics->add(batch->view());
  return !producer.failed();
}

// The columns of a batch that the statistics read.
struct Columns {
  std::vector<int64_t> timeNs;
  std::vector<uint32_t> id;
  std::vector<uint8_t> kind, busChannel, ide, edl, brs, dlc, dataLength, errorType;

  void copy(const cMdfBatch& batch) {
    const size_t rows = batch.rows;
    timeNs.assign(batch.timeNs.begin(), batch.timeNs.begin() + rows);
    id.assign(batch.id.begin(), batch.id.begin() + rows);
    const std::pair<std::vector<uint8_t>*, const std::vector<uint8_t>*> bytes[] = {
        {&kind, &batch.kind},
        {&busChannel, &batch.busChannel},
        {&ide, &batch.ide},
        {&edl, &batch.edl},
        {&brs, &batch.brs},
        {&dlc, &batch.dlc},
        {&dataLength, &batch.dataLength},
        {&errorType, &batch.errorType}};
    for (const auto& [to, from] : bytes) to->assign(from->begin(), from->begin() + rows);
  }

  cMdfBatchView view() const {
    cMdfBatchView view{};
    view.rows = timeNs.size();
    view.timeNs = timeNs.data();
    view.id = id.data();
    view.kind = kind.data();
    view.busChannel = busChannel.data();
    view.ide = ide.data();
    view.edl = edl.data();
    view.brs = brs.data();
    view.dlc = dlc.data();
    view.dataLength = dataLength.data();
    view.errorType = errorType.data();
    return view;
  }
};

bool addOnThreads(cBusStatistics* statistics, cMdfBatchProducer& producer) {
  // Each buffer is being filled, waits, or is counted by one or both counters.
  constexpr size_t buffers = batchesAhead + 3;
  std::vector<std::unique_ptr<Columns>> owned;
  HandOver<Columns*> unused(buffers);
  for (size_t at = 0; at < buffers; ++at) {
    owned.push_back(std::make_unique<Columns>());
    unused.put(owned.back().get());
  }
  // A buffer goes back to the unused ones once both counters let go of it.
  using Shared = std::shared_ptr<const Columns>;
  const auto shared = [&](Columns* columns) {
    return Shared(columns,
                  [&unused](const Columns* done) { unused.put(const_cast<Columns*>(done)); });
  };
  HandOver<Shared> decoded;
  HandOver<Shared> toCount;
  Worker decoding(
      [&] {
        while (const cMdfBatch* batch = producer.next()) {
          Columns* columns = unused.take();
          if (!columns) break;
          Shared filled = shared(columns);
          columns->copy(*batch);
          if (!decoded.put(std::move(filled))) break;
        }
      },
      [&] { decoded.end(); });
  Worker identifiers(
      [&] {
        while (const Shared columns = toCount.take()) {
          statistics->add(columns->view(), cBusStatistics::identifiers);
        }
      },
      [&] { toCount.stop(); });
  // However this thread leaves, the workers stop before they are joined.
  struct Stop {
    HandOver<Columns*>& unused;
    HandOver<Shared>& decoded;
    HandOver<Shared>& toCount;
    ~Stop() {
      unused.stop();
      decoded.stop();
      toCount.end();
    }
  } stop{unused, decoded, toCount};

  bool everyBatchCounted = true;
  while (const Shared columns = decoded.take()) {
    everyBatchCounted = toCount.put(columns) && everyBatchCounted;
    statistics->add(columns->view(), cBusStatistics::traffic);
  }
  toCount.end();
  identifiers.join();
  decoding.join();
  return everyBatchCounted && !identifiers.outOfMemory() && !decoding.outOfMemory() &&
         !producer.failed();
}

}  // namespace

bool cBusStatistics_addFile(cBusStatistics* statistics, cMdf* file, uint64_t startNs,
                            uint32_t kinds, const cMdfMessageFilter* filter, bool threads) {
  if (!statistics || !file) return false;
  cMdfBatchProducer producer(file, startNs, kinds, batchRows, filter);
  return threads ? addOnThreads(statistics, producer) : addOnThisThread(statistics, producer);
}
