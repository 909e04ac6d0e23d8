#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "batchWorkers.h"

namespace {

// More threads than this gain little: the rows' fresh memory is faulted in
// under locks the threads share.
constexpr unsigned kMostThreads = 4;

}  // namespace

struct cMdfBatchWorkers::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  const std::function<void(size_t)>* task = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};
  size_t finished = 0;  // tasks run, under the mutex
  size_t active = 0;    // workers taking tasks of this round, under the mutex
  uint64_t round = 0;   // which run() the workers serve
  bool stopping = false;
  pid_t owner = getpid();
  std::vector<std::thread> threads;
  // Tasks a worker takes when no run() needs it, under the mutex.
  std::deque<std::function<void()>> posted;
  size_t postedRunning = 0;

  // Takes tasks until none is left; returns how many this thread ran.
  size_t takeTasks(const std::function<void(size_t)>& of, size_t tasks) {
    size_t ran = 0;
    for (size_t at = next.fetch_add(1); at < tasks; at = next.fetch_add(1)) {
      of(at);
      ++ran;
    }
    return ran;
  }

  bool roundDone() const { return finished == count && active == 0; }

  // With the mutex held: runs the first posted task without it.
  void runPosted(std::unique_lock<std::mutex>& lock) {
    std::function<void()> job = std::move(posted.front());
    posted.pop_front();
    ++postedRunning;
    lock.unlock();
    job();
    lock.lock();
    --postedRunning;
    if (posted.empty() && postedRunning == 0) done.notify_all();
  }

  void serve() {
    uint64_t served = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || round != served || !posted.empty(); });
      if (stopping) return;
      if (round == served) {
        runPosted(lock);
        continue;
      }
      served = round;
      // run() waits for every worker that joined a round to leave it before
      // the next one begins: the task is the caller's, and lives only as
      // long as its run().
      ++active;
      const std::function<void(size_t)>* of = task;
      const size_t tasks = count;
      lock.unlock();
      const size_t ran = of ? takeTasks(*of, tasks) : 0;
      lock.lock();
      finished += ran;
      --active;
      if (roundDone()) done.notify_all();
    }
  }
};

std::unique_ptr<cMdfBatchWorkers> cMdfBatchWorkers::start() {
  const unsigned threads = std::min(std::thread::hardware_concurrency(), kMostThreads);
  if (threads < 2) return nullptr;
  std::unique_ptr<Shared> shared;
  try {
    shared = std::make_unique<Shared>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The workers start with every signal blocked, so that the handlers of a
  // host (the Python interpreter) stay on the host's threads.
  sigset_t every, before;
  sigfillset(&every);
  pthread_sigmask(SIG_SETMASK, &every, &before);
  try {
    for (unsigned at = 1; at < threads; ++at) {
      shared->threads.emplace_back([state = shared.get()] { state->serve(); });
    }
  } catch (const std::exception&) {
    // As many as could be had.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (shared->threads.empty()) return nullptr;
  return std::unique_ptr<cMdfBatchWorkers>(new cMdfBatchWorkers(std::move(shared)));
}

cMdfBatchWorkers::cMdfBatchWorkers(std::unique_ptr<Shared> shared) : m_shared(std::move(shared)) {}

cMdfBatchWorkers::~cMdfBatchWorkers() {
  if (m_shared->owner == getpid()) waitPosted();
  if (m_shared->owner != getpid()) {
    // A forked child: the threads are the parent's, and the state they would
    // be joined through may be held locked by one of them. Left as it is.
    m_shared.release();
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->stopping = true;
  }
  m_shared->wake.notify_all();
  for (std::thread& thread : m_shared->threads) thread.join();
}

size_t cMdfBatchWorkers::threads() const { return m_shared->threads.size() + 1; }

void cMdfBatchWorkers::run(size_t count, const std::function<void(size_t)>& task) {
  Shared& shared = *m_shared;
  if (count <= 1 || shared.owner != getpid()) {
    for (size_t at = 0; at < count; ++at) task(at);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.task = &task;
    shared.count = count;
    shared.next.store(0);
    shared.finished = 0;
    ++shared.round;
  }
  shared.wake.notify_all();
  const size_t ran = shared.takeTasks(task, count);
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.finished += ran;
  shared.done.wait(lock, [&] { return shared.roundDone(); });
  shared.task = nullptr;
}

void cMdfBatchWorkers::post(std::function<void()> job) {
  Shared& shared = *m_shared;
  if (shared.owner != getpid()) {
    job();
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.posted.push_back(std::move(job));
  }
  shared.wake.notify_one();
}

bool cMdfBatchWorkers::forked() const { return m_shared->owner != getpid(); }

void cMdfBatchWorkers::waitPosted() {
  Shared& shared = *m_shared;
  // In a forked child no worker runs, and the parent's may have held the
  // mutex: what they were doing is left as it is.
  if (forked()) return;
  std::unique_lock<std::mutex> lock(shared.mutex);
  // What no worker has begun yet is run here rather than waited for.
  while (!shared.posted.empty()) shared.runPosted(lock);
  shared.done.wait(lock, [&] { return shared.postedRunning == 0; });
}
