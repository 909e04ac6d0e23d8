#ifndef VELQUIN_CGROWINGBUFFER_H
#define VELQUIN_CGROWINGBUFFER_H

// A buffer of plain values that grows while a walk delivers them, for counts
// no file states in advance. On Linux it is address space mapped in steps of
// 2 MiB, and growing remaps the pages instead of copying them. It does not
// ask for huge pages: where free memory is handed back to a virtual
// machine's host, zeroing a huge page made of memory the host took back
// stalls for tens of milliseconds. Elsewhere it is realloc.

#include <cstdint>
#include <cstdlib>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

template <class T>
class GrowingBuffer {
 public:
  GrowingBuffer() = default;
  GrowingBuffer(const GrowingBuffer&) = delete;
  GrowingBuffer& operator=(const GrowingBuffer&) = delete;
  ~GrowingBuffer() { release(); }

  // Room for `count` more values at the end, uninitialised; throws bad_alloc.
  T* extend(size_t count) {
    T* end = room(count);
    m_size += count;
    return end;
  }
  // The same room, not yet counted in: a writer that learns only afterwards
  // how much it wrote takes it with added().
  T* room(size_t count) {
    if (m_capacity - m_size < count) grow(m_size + count);
    return m_data + m_size;
  }
  void added(size_t count) { m_size += count; }
  size_t size() const { return m_size; }
  const T* data() const { return m_data; }

 private:
  static constexpr size_t kStep = size_t{2} << 20;

  void grow(size_t needed) {
    if (needed > SIZE_MAX / 2 / sizeof(T)) throw std::bad_alloc();
    size_t bytes = m_capacity ? 2 * m_capacity * sizeof(T) : kStep;
    while (bytes < needed * sizeof(T)) bytes *= 2;
    void* grown = resize(bytes);
    if (!grown) throw std::bad_alloc();
    m_data = static_cast<T*>(grown);
    m_capacity = bytes / sizeof(T);
  }

#ifdef __linux__
  void* resize(size_t bytes) {
    void* grown =
        m_data ? mremap(m_data, m_capacity * sizeof(T), bytes, MREMAP_MAYMOVE)
               : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) return nullptr;
    return grown;
  }
  void release() {
    if (m_data) munmap(m_data, m_capacity * sizeof(T));
  }
#else
  void* resize(size_t bytes) { return std::realloc(m_data, bytes); }
  void release() { std::free(m_data); }
#endif

  T* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

#endif
