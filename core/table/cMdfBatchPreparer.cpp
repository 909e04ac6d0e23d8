#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <new>
#include <system_error>

#include "batchPreparer.h"
#include "faultedVector.h"

cMdfBatchPreparer::~cMdfBatchPreparer() {
  if (m_next.valid()) m_next.wait();
}

std::unique_ptr<cMdfBatch> cMdfBatchPreparer::make(size_t rows, size_t payloadBytes) {
  auto batch = std::make_unique<cMdfBatch>();
  batch->resizeRows(rows);
  velquin::table::reserveFaulted(batch->payload, payloadBytes);
  return batch;
}

void cMdfBatchPreparer::start(size_t payloadPerRow) {
  // The thread starts with every signal blocked, so that the handlers of a
  // host (the Python interpreter) stay on the host's threads.
  sigset_t every, before;
  sigfillset(&every);
  pthread_sigmask(SIG_SETMASK, &every, &before);
  try {
    m_next = std::async(std::launch::async, make, m_rows, m_rows * payloadPerRow);
  } catch (const std::system_error&) {
    // No thread to be had: the next batch is made when it is taken.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::unique_ptr<cMdfBatch> cMdfBatchPreparer::take(size_t payloadPerRow) {
  // On a busy machine the other thread may not have run yet: the caller
  // then makes its batch itself rather than wait, and the one being made
  // serves the next call.
  if (m_next.valid() && m_next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return make(m_rows, m_rows * payloadPerRow);
  }
  std::unique_ptr<cMdfBatch> ready =
      m_next.valid() ? m_next.get() : make(m_rows, m_rows * payloadPerRow);
  start(payloadPerRow);
  return ready;
}
