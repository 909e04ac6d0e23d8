#include "pyPrefaultedArenas.h"

#include <new>

#if defined(__linux__)
#include <dlfcn.h>
#include <sys/mman.h>
#endif

// Without the interpreter lock, objects do not come from arenas.
#if defined(__linux__) && !defined(Py_GIL_DISABLED)

namespace {

// Whether the arena allocator is the interpreter's own: its functions lie in
// the same binary as the interpreter's allocator. Arenas it hands out are
// unmapped by it as well.
bool isTheInterpretersOwn(const PyObjectArenaAllocator& allocator) {
  Dl_info arenas{};
  Dl_info interpreter{};
  if (dladdr(reinterpret_cast<void*>(allocator.alloc), &arenas) == 0 ||
      dladdr(reinterpret_cast<void*>(allocator.free), &interpreter) == 0 ||
      arenas.dli_fbase != interpreter.dli_fbase) {
    return false;
  }
  return dladdr(reinterpret_cast<void*>(&PyObject_Malloc), &interpreter) != 0 &&
         arenas.dli_fbase == interpreter.dli_fbase;
}

// Arena requests of other interpreters need not hold this one's lock.
bool theOnlyInterpreter() { return PyInterpreterState_Next(PyInterpreterState_Head()) == nullptr; }

}  // namespace

PrefaultedArenas::PrefaultedArenas(size_t bytes) {
  if (!BackgroundPrefault::worthwhile(bytes) || bytes > SIZE_MAX / 2 || !theOnlyInterpreter()) {
    return;
  }
  PyObject_GetArenaAllocator(&m_previous);
  if (!isTheInterpretersOwn(m_previous)) return;
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  m_begin = m_next = static_cast<char*>(mapped);
  m_end = m_begin + bytes;
  PyObjectArenaAllocator mine{this, &PrefaultedArenas::allocate, &PrefaultedArenas::release};
  PyObject_SetArenaAllocator(&mine);
  m_installed = true;
}

PrefaultedArenas::~PrefaultedArenas() {
  if (!m_installed) return;
  m_prefault.reset();
  PyObject_SetArenaAllocator(&m_previous);
  // Never handed out: faulted in at most, never written.
  if (m_next < m_end) munmap(m_next, static_cast<size_t>(m_end - m_next));
}

bool PrefaultedArenas::holds(const void* arena) const {
  const char* at = static_cast<const char*>(arena);
  return at >= m_begin && at < m_end;
}

void* PrefaultedArenas::allocate(void* context, size_t size) {
  PrefaultedArenas* self = static_cast<PrefaultedArenas*>(context);
  if (static_cast<size_t>(self->m_end - self->m_next) < size) {
    return self->m_previous.alloc(self->m_previous.ctx, size);
  }
  // Started by the first request: with the small-object allocator off
  // (PYTHONMALLOC=malloc) none comes, and the stretch is never touched.
  // Called from C: without memory for it, the pages fault as they are used.
  if (!self->m_prefault) {
    self->m_prefault.reset(new (std::nothrow) BackgroundPrefault(
        self->m_next, static_cast<size_t>(self->m_end - self->m_next)));
  }
  void* arena = self->m_next;
  self->m_next += size;
  return arena;
}

void PrefaultedArenas::release(void* context, void* arena, size_t size) {
  PrefaultedArenas* self = static_cast<PrefaultedArenas*>(context);
  if (self->holds(arena)) {
    munmap(arena, size);
  } else {
    self->m_previous.free(self->m_previous.ctx, arena, size);
  }
}

#else

PrefaultedArenas::PrefaultedArenas(size_t) {}
PrefaultedArenas::~PrefaultedArenas() {}

#endif
