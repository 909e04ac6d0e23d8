// The frames of a file, through its batch producer (the one time-ordered
// merge), into the statistics. Where the caller allows threads, three share
// the work, each taking about as long: the producer decodes the next
// batches on one, this one counts the traffic of a batch and a third its
// identifiers, so the pass costs little more than the decoding.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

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
  // False once the taker stopped: the giver stops too.
  bool put(Batch batch) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_stopped || m_batches.size() < batchesAhead; });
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

bool addOnThreads(cBusStatistics* statistics, cMdfBatchProducer& producer) {
  using Shared = std::shared_ptr<const cMdfBatch>;
  HandOver<std::unique_ptr<cMdfBatch>> decoded;
  HandOver<Shared> toCount;
  Worker decoding(
      [&] {
        while (producer.next() && decoded.put(producer.take())) {
        }
      },
      [&] { decoded.end(); });
  Worker identifiers(
      [&] {
        while (const Shared batch = toCount.take()) {
          statistics->add(batch->view(), cBusStatistics::identifiers);
        }
      },
      [&] { toCount.stop(); });
  // However this thread leaves, the workers stop before they are joined.
  struct Stop {
    HandOver<std::unique_ptr<cMdfBatch>>& decoded;
    HandOver<Shared>& toCount;
    ~Stop() {
      decoded.stop();
      toCount.end();
    }
  } stop{decoded, toCount};

  bool everyBatchCounted = true;
  while (std::unique_ptr<cMdfBatch> batch = decoded.take()) {
    const Shared shared(std::move(batch));
    everyBatchCounted = toCount.put(shared) && everyBatchCounted;
    statistics->add(shared->view(), cBusStatistics::traffic);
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
