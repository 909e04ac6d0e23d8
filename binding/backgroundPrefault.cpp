#include "backgroundPrefault.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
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

BackgroundPrefault::BackgroundPrefault(std::vector<Stretch> stretches) {
  // Made from C callbacks too: without memory to spare, the pages are
  // faulted in as they are used.
  try {
    start(std::move(stretches));
  } catch (const std::exception&) {
  }
}

BackgroundPrefault::Stretch BackgroundPrefault::wholePages(const Stretch& stretch) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(stretch.begin);
  const uintptr_t first = (at + page - 1) / page * page;
  const uintptr_t last = (at + stretch.length) / page * page;
  if (last <= first) return {nullptr, 0};
  return {reinterpret_cast<void*>(first), static_cast<size_t>(last - first)};
}

void BackgroundPrefault::start(std::vector<Stretch> stretches) {
  size_t total = 0;
  std::vector<Stretch> pages;
  for (const Stretch& stretch : stretches) {
    const Stretch whole = wholePages(stretch);
    if (whole.length == 0) continue;
    pages.push_back(whole);
    total += whole.length;
  }
  if (!worthwhile(total)) return;
  // The thread starts with every signal blocked, so that the interpreter's
  // handlers keep running on its own threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    m_thread = std::thread(&BackgroundPrefault::run, this, std::move(pages));
  } catch (const std::system_error&) {
    // No thread to spare: the pages are faulted in as they are used.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

BackgroundPrefault::~BackgroundPrefault() {
  m_stop.store(true, std::memory_order_relaxed);
  if (m_thread.joinable()) m_thread.join();
}

void BackgroundPrefault::run(std::vector<Stretch> pages) {
  for (const Stretch& stretch : pages) {
    char* begin = static_cast<char*>(stretch.begin);
    for (size_t done = 0; done < stretch.length; done += kStepBytes) {
      if (m_stop.load(std::memory_order_relaxed)) return;
      const size_t length = std::min(kStepBytes, stretch.length - done);
      // A kernel older than 5.14 does not know the request: it never will.
      if (madvise(begin + done, length, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) return;
    }
  }
}

#else

bool BackgroundPrefault::worthwhile(size_t) { return false; }
BackgroundPrefault::Stretch BackgroundPrefault::wholePages(const Stretch&) { return {nullptr, 0}; }
BackgroundPrefault::BackgroundPrefault(std::vector<Stretch>) {}
BackgroundPrefault::~BackgroundPrefault() {}
void BackgroundPrefault::start(std::vector<Stretch>) {}
void BackgroundPrefault::run(std::vector<Stretch>) {}

#endif
