#ifndef VELQUIN_BINDING_PYPREFAULTEDARENAS_H
#define VELQUIN_BINDING_PYPREFAULTEDARENAS_H

// While one lives, the interpreter's small-object allocator takes the arenas
// it asks for from one stretch of address space whose pages another thread
// faults in ahead (see BackgroundPrefault). Every arena it maps otherwise is
// filled one page fault at a time on the thread making the objects, and for
// a payload column of a million lists (about 120 MB of new objects) those
// faults cost about as much as making the objects.
// Made and ended with the interpreter lock held, which every arena request
// holds too while this is the only interpreter.
//
// An arena outlives it: the allocator in place when the arena is freed
// releases it, and the interpreter's own one unmaps it, as it would one of
// its own. So it steps in only when the allocator it finds is the
// interpreter's own, in the only interpreter, only on Linux, and only when a
// thread may fault ahead; otherwise it does nothing.

#include <cstddef>
#include <memory>

#include "Python.h"
#include "backgroundPrefault.h"

class PrefaultedArenas {
 public:
  // bytes: about what the objects made while it lives take.
  explicit PrefaultedArenas(size_t bytes);
  ~PrefaultedArenas();
  PrefaultedArenas(const PrefaultedArenas&) = delete;
  PrefaultedArenas& operator=(const PrefaultedArenas&) = delete;

 private:
  static void* allocate(void* context, size_t size);
  static void release(void* context, void* arena, size_t size);
  bool holds(const void* arena) const;

  PyObjectArenaAllocator m_previous{};
  bool m_installed = false;
  char* m_begin = nullptr;  // the stretch
  char* m_next = nullptr;   // its first byte not yet handed out
  char* m_end = nullptr;
  std::unique_ptr<BackgroundPrefault> m_prefault;
};

#endif
