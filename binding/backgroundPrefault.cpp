#include "backgroundPrefault.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)

namespace {

// Below this the thread costs more than the faults it saves.
constexpr size_t kLeastBytes = size_t{4} << 20;
// One request at a time, so a stop waits for at most this much.
constexpr size_t kStepBytes = size_t{1} << 20;

bool hasAnotherCore() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  return sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) >= 2;
}

}  // namespace

bool BackgroundPrefault::worthwhile(size_t length) {
  static const bool anotherCore = hasAnotherCore();
  return length >= kLeastBytes && anotherCore;
}

BackgroundPrefault::BackgroundPrefault(void* begin, size_t length) {
  if (!worthwhile(length)) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const uintptr_t last = (reinterpret_cast<uintptr_t>(begin) + length) / page * page;
  if (last <= first) return;
  // The thread starts with every signal blocked, so that the interpreter's
  // handlers keep running on its own threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    m_thread = std::thread(&BackgroundPrefault::run, this, reinterpret_cast<char*>(first),
                           reinterpret_cast<char*>(last));
  } catch (const std::system_error&) {
    // No thread to spare: the filler faults its own pages.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

BackgroundPrefault::~BackgroundPrefault() {
  m_stop.store(true, std::memory_order_relaxed);
  if (m_thread.joinable()) m_thread.join();
}

void BackgroundPrefault::run(char* begin, char* end) {
  const size_t total = static_cast<size_t>(end - begin);
  for (size_t done = 0; done < total && !m_stop.load(std::memory_order_relaxed);
       done += kStepBytes) {
    const size_t length = std::min(kStepBytes, total - done);
    // A kernel older than 5.14 does not know the request: it never will.
    if (madvise(begin + done, length, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) return;
  }
}

#else

bool BackgroundPrefault::worthwhile(size_t) { return false; }
BackgroundPrefault::BackgroundPrefault(void*, size_t) {}
BackgroundPrefault::~BackgroundPrefault() {}
void BackgroundPrefault::run(char*, char*) {}

#endif
