#ifndef VELQUIN_BINDING_BACKGROUNDPREFAULT_H
#define VELQUIN_BINDING_BACKGROUNDPREFAULT_H

// Faults in the pages of a stretch of fresh memory on a thread of its own,
// ahead of the thread about to fill it. A new page costs the kernel about as
// much as writing the objects that land on it, so a table of a million rows
// spends half its time in page faults; another core can take them while this
// one fills. With one core, or without Linux's MADV_POPULATE_WRITE, it does
// nothing and the filler faults its own pages as before.
//
// The thread only asks the kernel to back the stretch, so it needs no lock
// and touches no Python object. The stretch may be unmapped piece by piece
// while it works: the kernel refuses those pieces and it goes on.

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

class BackgroundPrefault {
 public:
  struct Stretch {
    void* begin;
    size_t length;
  };

  // The stretches in turn.
  explicit BackgroundPrefault(std::vector<Stretch> stretches);
  BackgroundPrefault(void* begin, size_t length) : BackgroundPrefault({{begin, length}}) {}
  // Stops at its next step and waits for it.
  ~BackgroundPrefault();
  BackgroundPrefault(const BackgroundPrefault&) = delete;
  BackgroundPrefault& operator=(const BackgroundPrefault&) = delete;

  // Whether a stretch of this length would be faulted in ahead.
  static bool worthwhile(size_t length);
  // The whole pages within a stretch; of length 0 when there are none.
  static Stretch wholePages(const Stretch& stretch);

 private:
  void start(std::vector<Stretch> stretches);
  void run(std::vector<Stretch> pages);

  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

#endif
