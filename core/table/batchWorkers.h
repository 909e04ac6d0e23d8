#ifndef VELQUIN_TABLE_BATCHWORKERS_H
#define VELQUIN_TABLE_BATCHWORKERS_H

// A few threads that share the rows of a batch with the thread filling it:
// a table kept whole is bound by decoding its rows and by faulting in fresh
// memory for them, and both split over rows that do not depend on each
// other. The caller's thread takes tasks as well, so a busy machine whose
// workers are slow to wake costs nothing but the time it would take alone.
//
// The workers wait for work for the life of the pool. A child forked from
// the process has none of them: there every task runs on the caller, and
// what a posted task was making when the process forked is not to be used.

#include <cstddef>
#include <functional>
#include <memory>

class cMdfBatchWorkers {
 public:
  // Null when the machine has one core, or no thread can be had.
  static std::unique_ptr<cMdfBatchWorkers> start();
  ~cMdfBatchWorkers();
  cMdfBatchWorkers(const cMdfBatchWorkers&) = delete;
  cMdfBatchWorkers& operator=(const cMdfBatchWorkers&) = delete;

  // Calls task(i) for each i in [0, count), on this thread and the workers,
  // and returns when every call has returned. A task must not throw.
  void run(size_t count, const std::function<void(size_t)>& task);
  // Hands a task to the workers for when no run() needs them, and returns
  // at once. It must not throw.
  void post(std::function<void()> job);
  // Returns when every posted task has run (those not yet begun run here).
  void waitPosted();
  // Whether this is a child forked from the process that started the
  // workers: there whatever they were doing stays half done.
  bool forked() const;
  // The threads that share the tasks, the caller's included.
  size_t threads() const;

  struct Shared;

 private:
  explicit cMdfBatchWorkers(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> m_shared;
};

#endif
