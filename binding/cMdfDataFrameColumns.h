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
  void append(const Record& message) {
    m_values.push_back(static_cast<Stored>(message.*field));
  }
  void reorder(const Order& order) { m_values = gathered(m_values, order); }

  Py::Object toArray(Payload) const {
    Py::Object array = numpyCreateArray(static_cast<long>(m_values.size()), numpyTypeOf<T>());
    if (!m_values.empty()) {
      std::memcpy(numpyGetDataPointer<T>(array), m_values.data(), m_values.size() * sizeof(Stored));
    }
    return array;
  }

 private:
  // A bool is one byte of 0 or 1 in numpy, as uint8_t here (vector<bool>
  // packs bits).
  using Stored = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
  static_assert(sizeof(Stored) == sizeof(T), "the numpy element and the stored value differ");

  const char* m_name;
  std::vector<Stored> m_values;
};

// The payloads of all rows in one buffer, row i at [ends[i-1], ends[i]).
class PayloadColumn {
 public:
  explicit PayloadColumn(const char* name) : m_name(name) {}
  const char* name() const { return m_name; }

  // Classic CAN fills 8 bytes a row; longer payloads grow from there.
  void reserve(size_t rows) {
    m_ends.reserve(rows);
    m_bytes.reserve(rows * 8);
  }
  template <class Record>
  void append(const Record& message) {
    const size_t length = message.dataLength < sizeof message.dataBytes
                              ? static_cast<size_t>(message.dataLength)
                              : sizeof message.dataBytes;
    const size_t at = m_bytes.size();
    if (m_bytes.capacity() - at < length) m_bytes.reserve(2 * (at + length));
    m_bytes.resize(at + length);
    std::memcpy(m_bytes.data() + at, message.dataBytes, length);
    m_ends.push_back(m_bytes.size());
  }
  void reorder(const Order& order);

  Py::Object toArray(Payload payload) const;

 private:
  size_t beginOf(size_t row) const { return row == 0 ? 0 : m_ends[row - 1]; }
  Py::Object toObjects(bool asLists) const;
  Py::Object toArrow() const;

  const char* m_name;
  std::vector<uint8_t> m_bytes;
  std::vector<size_t> m_ends;
};

}  // namespace dataframe

#endif
