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
#include <vector>

#include "CXX/Objects.hxx"
#include "pyNumpyHelpers.h"

namespace dataframe {

// How the payload column is handed to Python.
enum class Payload {
  list,   // one list of ints per row (the default)
  bytes,  // one bytes object per row
  arrow,  // a pandas ArrowDtype(binary) column over one buffer and offsets
};

using Order = std::vector<size_t>;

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

#if defined(__GNUC__)
#define VELQUIN_APPEND_INLINE inline __attribute__((always_inline))
#else
#define VELQUIN_APPEND_INLINE inline
#endif

// Values appended row by row: a vector sized ahead (from the counts the file
// states) and written in place, so that an append is a store and a compare,
// growing geometrically only when a count was too low. A vector's own
// push_back is not inlined across a dozen columns and costs a call a value.
template <class T>
class Appendable {
 public:
  void reserve(size_t rows) {
    if (rows > m_values.size()) m_values.resize(rows);
  }
  VELQUIN_APPEND_INLINE void append(T value) {
    if (m_size == m_values.size()) grow();
    m_values[m_size++] = value;
  }
  size_t size() const { return m_size; }
  // The values, trimmed to those appended.
  std::vector<T>& finished() {
    m_values.resize(m_size);
    return m_values;
  }

 private:
  void grow() { m_values.resize(m_values.size() < 16 ? 16 : 2 * m_values.size()); }

  std::vector<T> m_values;
  size_t m_size = 0;
};

// One field of every kept record; a wider field (the data length, the error
// type) keeps its low bits. The field is part of the type, so appending a
// row reads it at a fixed offset.
template <class T, auto field>
class FieldColumn {
 public:
  explicit FieldColumn(const char* name) : m_name(name) {}
  const char* name() const { return m_name; }

  void reserve(size_t rows) { m_values.reserve(rows); }
  template <class Record>
  VELQUIN_APPEND_INLINE void append(const Record& message) {
    m_values.append(static_cast<Stored>(message.*field));
  }
  void reorder(const Order& order) {
    std::vector<Stored>& values = m_values.finished();
    values = gathered(values, order);
  }

  Py::Object toArray(Payload) {
    const std::vector<Stored>& values = m_values.finished();
    Py::Object array = numpyCreateArray(static_cast<long>(values.size()), numpyTypeOf<T>());
    if (!values.empty()) {
      std::memcpy(numpyGetDataPointer<T>(array), values.data(), values.size() * sizeof(Stored));
    }
    return array;
  }

 private:
  // A bool is one byte of 0 or 1 in numpy, as uint8_t here (vector<bool>
  // packs bits).
  using Stored = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
  static_assert(sizeof(Stored) == sizeof(T), "the numpy element and the stored value differ");

  const char* m_name;
  Appendable<Stored> m_values;
};

// The payloads of all rows in one buffer, row i at [ends[i-1], ends[i]).
class PayloadColumn {
 public:
  explicit PayloadColumn(const char* name) : m_name(name) {}
  const char* name() const { return m_name; }

  // Classic CAN fills 8 bytes a row; longer payloads grow from there.
  void reserve(size_t rows) {
    m_ends.reserve(rows);
    m_bytes.resize(rows * 8 + kSlack);
  }
  // Copies the whole payload array, whatever the length, into room kept
  // free behind the used bytes: a copy of a fixed size is a few vector moves,
  // one of the row's length a call.
  template <class Record>
  VELQUIN_APPEND_INLINE void append(const Record& message) {
    static_assert(sizeof message.dataBytes <= kSlack, "the slack holds a whole payload");
    const size_t length = message.dataLength < sizeof message.dataBytes
                              ? static_cast<size_t>(message.dataLength)
                              : sizeof message.dataBytes;
    if (m_bytes.size() - m_used < kSlack) grow();
    std::memcpy(m_bytes.data() + m_used, message.dataBytes, sizeof message.dataBytes);
    m_used += length;
    m_ends.append(m_used);
  }
  void reorder(const Order& order);

  Py::Object toArray(Payload payload);

 private:
  static constexpr size_t kSlack = 64;

  void grow() { m_bytes.resize(2 * m_bytes.size() + kSlack); }
  size_t beginOf(size_t row) const { return row == 0 ? 0 : m_endsDone[row - 1]; }
  void finish();
  Py::Object toObjects(bool asLists) const;
  Py::Object toArrow() const;

  const char* m_name;
  std::vector<uint8_t> m_bytes;
  size_t m_used = 0;
  Appendable<size_t> m_ends;
  std::vector<size_t> m_endsDone;  // m_ends once the walk is over
  bool m_finished = false;
};

}  // namespace dataframe

#endif
