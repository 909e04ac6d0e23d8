#ifndef VELQUIN_BINDING_CMDFDATAFRAMECOLUMNS_H
#define VELQUIN_BINDING_CMDFDATAFRAMECOLUMNS_H

// The numpy side of a DataFrame table (velquin/cMdfDataFrameTables.h): the
// memory its columns are filled in, lent as views of numpy arrays made ahead
// for the rows the file states, and the finished columns as numpy or Arrow
// arrays. The core fills them without the interpreter lock in between.

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "CXX/Objects.hxx"
#include "backgroundPrefault.h"
#include "pyNumpyHelpers.h"
#include "velquin/cMdfDataFrameTables.h"

namespace dataframe {

using velquin::table::TableArray;
using velquin::table::TableArrayRole;

// How the payload column is handed to Python.
enum class Payload {
  list,   // one list of ints per row (the default)
  bytes,  // one bytes object per row
  arrow,  // a pandas ArrowDtype(binary) column over one buffer and offsets
};

template <class T>
constexpr NumpyDataTypes numpyTypeOf();
template <>
constexpr NumpyDataTypes numpyTypeOf<bool>() {
  return NumpyDataTypes_Bool;
}
template <>
constexpr NumpyDataTypes numpyTypeOf<uint8_t>() {
  return NumpyDataTypes_Uint8;
}
template <>
constexpr NumpyDataTypes numpyTypeOf<uint32_t>() {
  return NumpyDataTypes_Uint32;
}

// The memory lent to a table's arrays, as views of one numpy array: one
// allocation instead of one per column, whose pages another thread can
// fault in while the rows are decoded (for the columns of a million rows,
// several milliseconds). Each array asks for its room twice: while the
// block counts, and after make().
class ColumnBlock {
 public:
  ColumnBlock() = default;
  ColumnBlock(const ColumnBlock&) = delete;
  ColumnBlock& operator=(const ColumnBlock&) = delete;

  // Room for `length` bytes: null while counting; afterwards its address.
  uint8_t* take(size_t length);
  void make();
  // After make(): its memory.
  BackgroundPrefault::Stretch stretch() const;
  // The bytes [data, data + length) of the block as a numpy array of `type`.
  Py::Object viewOf(const void* data, size_t length, NumpyDataTypes type) const;

 private:
  static constexpr size_t kAlignment = 64;  // a cache line, and any element's

  bool m_made = false;
  size_t m_size = 0;
  size_t m_at = 0;
  Py::Object m_bytes;
  uint8_t* m_data = nullptr;
};

// The memory of a table: what is handed out in the DataFrame, and scratch
// (payload bytes that become Python objects), each one block. Made with the
// interpreter lock held.
class TableMemory {
 public:
  explicit TableMemory(Payload payload) : m_payload(payload) {}

  // Lends every array of the rows its room for what the file states.
  template <class Rows>
  void lend(Rows& rows, const velquin::table::Stated& stated) {
    const auto lendArray = [this](auto& array, size_t count, TableArrayRole role) {
      using Element = typename std::decay_t<decltype(array)>::Element;
      uint8_t* data = blockFor(role).take(count * sizeof(Element));
      array.lend(reinterpret_cast<Element*>(data), count);
    };
    rows.lend(stated, lendArray);
    m_handed.make();
    m_scratch.make();
    rows.lend(stated, lendArray);
  }
  // Faults the blocks' pages in while the rows are decoded into them; to be
  // ended before the memory may go.
  std::unique_ptr<BackgroundPrefault> prefault() const;

  // The array's values as a numpy array of `type`: a view of the block
  // while they lie in it (memory the rows never reached was never touched
  // and costs address space only), else a copy.
  template <class T>
  Py::Object arrayOf(const TableArray<T>& array, TableArrayRole role, NumpyDataTypes type) const {
    if (!array.inLentMemory()) return copied(array.data(), array.size(), sizeof(T), type);
    return blockFor(role).viewOf(array.data(), array.size() * sizeof(T), type);
  }

  // A payload column in the table's payload kind.
  Py::Object payloadOf(TableArray<uint8_t>& bytes, TableArray<uint64_t>& ends) const;

 private:
  bool isScratch(TableArrayRole role) const {
    const bool payload =
        role == TableArrayRole::payloadBytes || role == TableArrayRole::payloadEnds;
    return payload && m_payload != Payload::arrow;
  }
  ColumnBlock& blockFor(TableArrayRole role) { return isScratch(role) ? m_scratch : m_handed; }
  const ColumnBlock& blockFor(TableArrayRole role) const {
    return isScratch(role) ? m_scratch : m_handed;
  }
  static Py::Object copied(const void* data, size_t count, size_t size, NumpyDataTypes type);
  Py::Object arrowOffsets(TableArray<uint64_t>& ends, bool large) const;
  Py::Object arrowPayload(TableArray<uint8_t>& bytes, TableArray<uint64_t>& ends) const;

  Payload m_payload;
  ColumnBlock m_handed;
  ColumnBlock m_scratch;
};

}  // namespace dataframe

#endif
