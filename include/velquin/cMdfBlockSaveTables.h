#ifndef VELQUIN_CMDFBLOCKSAVETABLES_H
#define VELQUIN_CMDFBLOCKSAVETABLES_H

/* What a save remembers about every block it meets: whether it is placed or
 * written, and where a block loaded at one offset went. A save asks these
 * several times per block, so they are flat tables (one allocation, open
 * addressing) instead of a node per entry: with millions of blocks the nodes'
 * allocation, release and cache misses were most of a save's time. Entries
 * are never removed. Growing may throw std::bad_alloc. */

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cMdfSaveTable {

inline size_t mix(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdull;
  key ^= key >> 33;
  return static_cast<size_t>(key);
}

/* Keys are never `kEmpty`; values are kept in an array of their own, so a
 * probe only walks keys. */
template <class Value>
class Table {
 public:
  static constexpr uint64_t kEmpty = UINT64_MAX;

  /* The value stored for the key, or null. */
  const Value* find(uint64_t key) const {
    if (keys_.empty()) return nullptr;
    for (size_t i = mix(key) & mask();; i = (i + 1) & mask()) {
      if (keys_[i] == key) return &values_[i];
      if (keys_[i] == kEmpty) return nullptr;
    }
  }
  /* The key's value, made (value-initialised) when the key is new; `made`
   * says which. */
  Value& at(uint64_t key, bool* made = nullptr) {
    if (2 * (size_ + 1) > keys_.size()) grow();
    for (size_t i = mix(key) & mask();; i = (i + 1) & mask()) {
      if (keys_[i] == key || keys_[i] == kEmpty) {
        const bool fresh = keys_[i] == kEmpty;
        if (fresh) {
          keys_[i] = key;
          ++size_;
        }
        if (made) *made = fresh;
        return values_[i];
      }
    }
  }

 private:
  size_t mask() const { return keys_.size() - 1; }
  void grow() {
    const size_t capacity = keys_.empty() ? 64 : 2 * keys_.size();
    std::vector<uint64_t> keys(capacity, kEmpty);
    std::vector<Value> values(capacity);
    keys.swap(keys_);
    values.swap(values_);
    size_ = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != kEmpty) at(keys[i]) = values[i];
    }
  }
  std::vector<uint64_t> keys_;
  std::vector<Value> values_;
  size_t size_ = 0;
};

}  // namespace cMdfSaveTable

/* A set of blocks, by address. */
class cMdfBlockSet {
 public:
  bool count(const void* block) const { return table_.find(key(block)) != nullptr; }
  /* True when the block was not in the set before. */
  bool insert(const void* block) {
    bool made = false;
    table_.at(key(block), &made);
    return made;
  }

 private:
  static uint64_t key(const void* block) { return reinterpret_cast<uintptr_t>(block); }
  cMdfSaveTable::Table<uint8_t> table_;
};

/* The offset each placed block had before the save -> the offset it got. */
class cMdfBlockMoves {
 public:
  void set(uint64_t from, uint64_t to) {
    if (from != cMdfSaveTable::Table<uint64_t>::kEmpty) table_.at(from) = to;
  }
  /* Where the block loaded at `from` went, or null when it was not placed. */
  const uint64_t* find(uint64_t from) const { return table_.find(from); }

 private:
  cMdfSaveTable::Table<uint64_t> table_;
};

#endif
