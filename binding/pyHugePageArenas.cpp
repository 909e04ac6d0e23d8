#include "pyHugePageArenas.h"

#include <cstdint>

#if defined(__linux__)
#include <dlfcn.h>
#include <sys/mman.h>
#endif

// Without the interpreter lock, objects do not come from arenas.
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(Py_GIL_DISABLED)

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this a table makes too few objects for the faults to matter.
constexpr size_t kLeastBytes = 2 * kHugePage;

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

}  // namespace

HugePageArenas::HugePageArenas(size_t bytes) {
  if (bytes < kLeastBytes || bytes > SIZE_MAX / 2) return;
  PyObject_GetArenaAllocator(&m_previous);
  if (!isTheInterpretersOwn(m_previous)) return;
  const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // Huge pages need 2 MiB alignment: map a huge page more, keep the aligned
  // part.
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  char* raw = static_cast<char*>(mapped);
  const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  char* begin = raw + ((kHugePage - address % kHugePage) % kHugePage);
  if (begin > raw) munmap(raw, static_cast<size_t>(begin - raw));
  char* end = begin + length;
  if (raw + length + kHugePage > end)
    munmap(end, static_cast<size_t>(raw + length + kHugePage - end));
  madvise(begin, length, MADV_HUGEPAGE);  // only advice: a refusal leaves small pages
  m_begin = m_next = begin;
  m_end = end;
  PyObjectArenaAllocator mine{this, &HugePageArenas::allocate, &HugePageArenas::release};
  PyObject_SetArenaAllocator(&mine);
  m_installed = true;
}

HugePageArenas::~HugePageArenas() {
  if (!m_installed) return;
  PyObject_SetArenaAllocator(&m_previous);
  // Never handed out, so never touched.
  if (m_next < m_end) munmap(m_next, static_cast<size_t>(m_end - m_next));
}

bool HugePageArenas::holds(const void* arena) const {
  const char* at = static_cast<const char*>(arena);
  return at >= m_begin && at < m_end;
}

void* HugePageArenas::allocate(void* context, size_t size) {
  HugePageArenas* self = static_cast<HugePageArenas*>(context);
  if (static_cast<size_t>(self->m_end - self->m_next) < size) {
    return self->m_previous.alloc(self->m_previous.ctx, size);
  }
  void* arena = self->m_next;
  self->m_next += size;
  return arena;
}

void HugePageArenas::release(void* context, void* arena, size_t size) {
  HugePageArenas* self = static_cast<HugePageArenas*>(context);
  if (self->holds(arena)) {
    munmap(arena, size);
  } else {
    self->m_previous.free(self->m_previous.ctx, arena, size);
  }
}

#else

HugePageArenas::HugePageArenas(size_t) {}
HugePageArenas::~HugePageArenas() {}

#endif
