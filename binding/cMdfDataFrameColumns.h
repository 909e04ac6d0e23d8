#ifndef VELQUIN_BINDING_CMDFDATAFRAMECOLUMNS_H
#define VELQUIN_BINDING_CMDFDATAFRAMECOLUMNS_H

// The columns of a DataFrame export while the file is walked: plain C++
// vectors, one per field, that grow with the rows (reserved from the cycle
// counts the file states), are put in time order by one permutation when
// needed, and become numpy or Arrow arrays only at the end. Nothing here
// touches Python until toArray(), so the walk can run without the
// interpreter lock.

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "CXX/Objects.hxx"
#include "backgroundPrefault.h"
#include "pyNumpyHelpers.h"
#include "pyTypeSupport.h"
#include "velquin/cMdfDataFrameTables.h"

namespace dataframe {

// How the payload column is handed to Python.
enum class Payload {
  list,   // one list of ints per row (the default)
  bytes,  // one bytes object per row
  arrow,  // a pandas ArrowDtype(binary) column over one buffer and offsets
};

using Order = std::vector<size_t>;

using velquin::table::Stated;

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

// The new column's values in the given row order.
template <class T>
std::vector<T> gathered(const std::vector<T>& values, const Order& order) {
  std::vector<T> result;
  result.reserve(order.size());
  for (size_t row : order) result.push_back(values[row]);
  return result;
}

// The arrays made ahead for the columns, as views of one numpy array: one
// allocation instead of one per column, whose pages another thread can
// fault in while the rows are decoded (for the columns of a million rows,
// several milliseconds). Each column asks for its room twice: while the
// block counts, and after make().
class ColumnBlock {
 public:
  ColumnBlock() = default;
  ColumnBlock(const ColumnBlock&) = delete;
  ColumnBlock& operator=(const ColumnBlock&) = delete;

  // Room for `length` bytes: null while counting; afterwards its address,
  // and in *array the view of it as elements of `type`.
  uint8_t* take(size_t length, NumpyDataTypes type, Py::Object* array);
  void make();
  // After make(): its memory.
  BackgroundPrefault::Stretch stretch() const;

 private:
  static constexpr size_t kAlignment = 64;  // a cache line, and any element's

  bool m_made = false;
  size_t m_size = 0;
  size_t m_at = 0;
  Py::Object m_bytes;
  uint8_t* m_data = nullptr;
};

#if defined(__GNUC__)
#define VELQUIN_APPEND_INLINE inline __attribute__((always_inline))
#else
#define VELQUIN_APPEND_INLINE inline
#endif

// Values appended row by row straight into a numpy array made ahead for the
// rows the file states, so that an append is a store and a compare and the
// finished column needs no copy; when the file stated too few, they move to
// a vector that grows geometrically. Made, reordered and finished with the
// interpreter lock held; appended to without it.
template <class T>
class ArrayAppendable {
 public:
  // Room for `rows` values of the numpy type in the block (see ColumnBlock:
  // called once while it counts, once when it is made).
  void allocate(ColumnBlock& block, size_t rows, NumpyDataTypes type) {
    m_data = reinterpret_cast<T*>(block.take(rows * sizeof(T), type, &m_array));
    m_capacity = m_data ? rows : 0;
    m_size = 0;
    m_type = type;
  }
  VELQUIN_APPEND_INLINE void append(T value) {
    if (m_size == m_capacity) grow();
    m_data[m_size++] = value;
  }
  // Copies a whole fixed-size array but keeps only its first `kept`
  // values: a copy of a fixed size is a few vector moves, one of a varying
  // size a call.
  template <size_t copied>
  VELQUIN_APPEND_INLINE void appendPadded(const T* values, size_t kept) {
    if (m_capacity - m_size < copied) grow(copied);
    std::memcpy(m_data + m_size, values, copied * sizeof(T));
    m_size += kept;
  }
  size_t size() const { return m_size; }
  const T* data() const { return m_data; }
  // For a decoder that writes values in place: room for `count` more
  // (growing if needed) at the returned address, kept by added().
  T* room(size_t count) {
    if (m_capacity - m_size < count) grow(count);
    return m_data + m_size;
  }
  size_t roomLeft() const { return m_capacity - m_size; }
  void added(size_t count) { m_size += count; }

  void reorder(const Order& order) {
    std::vector<T> result;
    result.reserve(order.size());
    for (size_t row : order) result.push_back(m_data[row]);
    replace(std::move(result));
  }
  // From now on the values are these.
  void replace(std::vector<T>&& values) {
    m_spill = std::move(values);
    m_data = m_spill.data();
    m_size = m_spill.size();
    m_capacity = m_spill.size();
  }

  // The appended values as a numpy array: the array made ahead (a view of
  // its first rows when fewer arrived), or a new one. The view keeps the
  // whole array, but memory the rows never reached was never touched and
  // costs address space only; a copy would cost a pass over the rows.
  Py::Object toArray() {
    if (!inSpill()) {
      if (m_size == m_capacity) return m_array;
      PyObject* view = PySequence_GetSlice(m_array.ptr(), 0, static_cast<Py_ssize_t>(m_size));
      if (!view) throw Py::Exception();
      return Py::Object(view, true);
    }
    Py::Object array = numpyCreateArray(static_cast<long>(m_size), m_type);
    if (m_size > 0) {
      const Py::Object bytes = callObject(array.getAttr("view"), Py::TupleN(Py::String("uint8")));
      uint8_t* target = numpyGetDataPointer<uint8_t>(bytes);
      std::memcpy(target, m_data, m_size * sizeof(T));
    }
    return array;
  }

 private:
  bool inSpill() const { return !m_spill.empty() && m_data == m_spill.data(); }
  // No interpreter here: the array stays as it is until the column is done.
  void grow(size_t room = 1) {
    size_t capacity = m_capacity < 16 ? 16 : 2 * m_capacity;
    if (capacity - m_size < room) capacity = m_size + room;
    if (inSpill()) {
      m_spill.resize(capacity);
    } else {
      std::vector<T> spill(capacity);
      if (m_size > 0) std::memcpy(spill.data(), m_data, m_size * sizeof(T));
      m_spill.swap(spill);
    }
    m_data = m_spill.data();
    m_capacity = capacity;
  }

  Py::Object m_array;
  NumpyDataTypes m_type = NumpyDataTypes_Uint8;
  T* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
  std::vector<T> m_spill;
};

// One field of every kept record; a wider field (the data length, the error
// type) keeps its low bits. The field is part of the type, so appending a
// row reads it at a fixed offset.
template <class T, auto field>
class FieldColumn {
 public:
  static constexpr bool kPayload = false;
  explicit FieldColumn(const char* name) : m_name(name) {}
  const char* name() const { return m_name; }

  // The column is handed out: its room lies in `handed`.
  void reserve(const Stated& stated, ColumnBlock& handed, ColumnBlock&, Payload) {
    m_values.allocate(handed, static_cast<size_t>(stated.rows), numpyTypeOf<T>());
  }
  template <class Record>
  VELQUIN_APPEND_INLINE void append(const Record& message) {
    m_values.append(static_cast<Stored>(message.*field));
  }
  void reorder(const Order& order) { m_values.reorder(order); }
  Py::Object toArray(Payload) { return m_values.toArray(); }

  // A bool is one byte of 0 or 1 in numpy, as uint8_t here (vector<bool>
  // packs bits).
  using Stored = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
  static constexpr auto kField = field;
  ArrayAppendable<Stored>& values() { return m_values; }

 private:
  const char* m_name;
  ArrayAppendable<Stored> m_values;
};

// The payloads of all rows in one buffer, row i at [ends[i-1], ends[i]),
// both numpy arrays that the Arrow column uses as they are.
class PayloadColumn {
 public:
  static constexpr bool kPayload = true;
  explicit PayloadColumn(const char* name) : m_name(name) {}
  const char* name() const { return m_name; }

  // As many bytes as the payload fields the file states hold; payloads
  // longer than their field grow from there. The bytes and their ends are
  // handed out as they are only as an Arrow column; else they are scratch,
  // freed once the payload objects are made.
  void reserve(const Stated& stated, ColumnBlock& handed, ColumnBlock& scratch, Payload payload) {
    ColumnBlock& block = payload == Payload::arrow ? handed : scratch;
    m_bytes.allocate(block, static_cast<size_t>(stated.payloadBytes) + kSlack,
                     NumpyDataTypes_Uint8);
    m_ends.allocate(block, static_cast<size_t>(stated.rows), NumpyDataTypes_Uint64);
  }
  template <class Record>
  VELQUIN_APPEND_INLINE void append(const Record& message) {
    constexpr size_t capacity = sizeof message.dataBytes;
    static_assert(capacity <= kSlack, "the slack holds a whole payload");
    const size_t length =
        message.dataLength < capacity ? static_cast<size_t>(message.dataLength) : capacity;
    m_bytes.appendPadded<capacity>(message.dataBytes, length);
    m_ends.append(m_bytes.size());
  }
  void reorder(const Order& order);

  Py::Object toArray(Payload payload);

  // For a decoder that writes rows in place: the bytes and the rows' ends.
  ArrayAppendable<uint8_t>& bytes() { return m_bytes; }
  ArrayAppendable<uint64_t>& ends() { return m_ends; }

 private:
  static constexpr size_t kSlack = 64;

  uint64_t beginOf(size_t row) const { return row == 0 ? 0 : m_ends.data()[row - 1]; }
  Py::Object toObjects(bool asLists) const;
  Py::Object toArrow();
  Py::Object arrowOffsets(bool large);

  const char* m_name;
  ArrayAppendable<uint8_t> m_bytes;
  ArrayAppendable<uint64_t> m_ends;
};

}  // namespace dataframe

#endif
