/*
 * Copies the Python values into vectors owned by the object and points m_filter into them, so the
 * filter can be read without touching Python objects. A part that is None leaves its flag or
 * pointer unset, which differs from a part that is present but empty.
 */
#include "messageFilterArgs.h"

namespace {

// An int of the normalized form; its range was checked in Python.
template <class Value>
Value integerOf(const Py::Object& item) {
  // Accepts ints and objects with __index__; a float raises TypeError instead of being truncated.
  PyObject* number = PyNumber_Index(item.ptr());
  if (!number) throw Py::Exception();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
  Py_DECREF(number);
  // -1 is also a legal value, so only a set Python error marks failure. Overflow sets no error and
  // is tested separately.
  if (value == -1 && PyErr_Occurred()) throw Py::Exception();
  if (overflow != 0) throw Py::OverflowError("filter value out of range");
  return static_cast<Value>(value);
}

}  // namespace

MessageFilterArgs::MessageFilterArgs(const Py::Object& normalized) {
  if (normalized.isNone()) return;
  const Py::Tuple parts(normalized);
  if (parts.length() != 4) throw Py::ValueError("a normalized filter has four parts");
  m_given = true;
  if (!parts[0].isNone()) {
    m_filter.hasStart = true;
    m_filter.startNs = integerOf<int64_t>(parts[0]);
  }
  if (!parts[1].isNone()) {
    m_filter.hasEnd = true;
    m_filter.endNs = integerOf<int64_t>(parts[1]);
  }
  if (!parts[2].isNone()) {
    const Py::Tuple channels(parts[2]);
    for (Py::Tuple::size_type at = 0; at < channels.length(); ++at) {
      m_channels.push_back(integerOf<uint8_t>(channels[at]));
    }
    // Taken only after the loop, since push_back may move the storage.
    m_filter.channels = m_channels.data();
    m_filter.channelCount = m_channels.size();
    // Some channel set, even when empty: an empty set keeps nothing.
    if (m_filter.channels == nullptr) m_filter.channels = reinterpret_cast<const uint8_t*>("");
  }
  if (!parts[3].isNone()) {
    const Py::Tuple ranges(parts[3]);
    for (Py::Tuple::size_type at = 0; at < ranges.length(); ++at) {
      const Py::Tuple range(ranges[at]);
      m_idRanges.push_back(integerOf<uint32_t>(range[0]));
      // Pairs lie flat: ((1, 5), (9, 9)) becomes 1, 5, 9, 9, so idRangeCount is 4 / 2 = 2.
      m_idRanges.push_back(integerOf<uint32_t>(range[1]));
    }
    static const uint32_t kNoRange = 0;
    m_filter.idRanges = m_idRanges.empty() ? &kNoRange : m_idRanges.data();
    m_filter.idRangeCount = m_idRanges.size() / 2;
  }
}
