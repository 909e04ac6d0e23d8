#ifndef VELQUIN_TABLE_FAULTEDVECTOR_H
#define VELQUIN_TABLE_FAULTEDVECTOR_H

// Growing a batch's columns with their pages faulted in by one call into the
// kernel (MADV_POPULATE_WRITE) instead of one fault a page as they are first
// written: a table kept whole takes fresh memory for every batch, and on a
// VM each fault costs about a microsecond. Where the kernel does not know
// the advice, the pages fault in as they are written, as before.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velquin {
namespace table {

inline void populateForWriting(void* begin, size_t length) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + length) & ~(page - 1);
  // Below a few pages the call costs more than the faults.
  if (end > first + 16 * page) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
  }
#else
  (void)begin;
  (void)length;
#endif
}

template <class T>
void reserveFaulted(std::vector<T>& values, size_t count) {
  if (count <= values.capacity()) return;
  values.reserve(count);
  populateForWriting(values.data() + values.size(), (count - values.size()) * sizeof(T));
}

template <class T>
void resizeFaulted(std::vector<T>& values, size_t count) {
  reserveFaulted(values, count);
  values.resize(count);
}

}  // namespace table
}  // namespace velquin

#endif
