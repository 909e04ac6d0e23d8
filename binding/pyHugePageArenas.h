#ifndef VELQUIN_BINDING_PYHUGEPAGEARENAS_H
#define VELQUIN_BINDING_PYHUGEPAGEARENAS_H

// While one lives, the interpreter's small-object allocator takes the arenas
// it asks for from one stretch of address space that Linux is asked to back
// with huge pages. Every arena it maps otherwise is filled one 4 KiB page
// fault at a time, and for a payload column of a million lists (about
// 120 MB of new objects) those faults cost more than making the objects.
// Made and ended with the interpreter lock held, which every arena request
// holds too.
//
// An arena outlives it: the allocator in place when the arena is freed
// releases it, and the interpreter's own one unmaps it, as it would one of
// its own. So it steps in only when the allocator it finds is the
// interpreter's own, and only on Linux; elsewhere it does nothing.

#include <cstddef>

#include "Python.h"

class HugePageArenas {
 public:
  // bytes: about what the objects made while it lives take; below a few
  // huge pages it does nothing.
  explicit HugePageArenas(size_t bytes);
  ~HugePageArenas();
  HugePageArenas(const HugePageArenas&) = delete;
  HugePageArenas& operator=(const HugePageArenas&) = delete;

 private:
  static void* allocate(void* context, size_t size);
  static void release(void* context, void* arena, size_t size);
  bool holds(const void* arena) const;

  PyObjectArenaAllocator m_previous{};
  bool m_installed = false;
  char* m_begin = nullptr;  // the stretch
  char* m_next = nullptr;   // its first byte not yet handed out
  char* m_end = nullptr;
};

#endif
