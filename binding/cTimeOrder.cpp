// velquin._time_order: the fleet merge's order of rows already in memory (the
// per-file DataFrames of a fleet), from their int64 nanosecond times handed
// over as buffers; the core merges them without the interpreter lock.

#include <vector>

#include "VelquinModule.h"
#include "pyGilRelease.h"
#include "pyNumpyHelpers.h"
#include "velquin/cMdfTimeOrder.h"

namespace {

// Signed 64-bit items in native order ("q" or "l", optionally with "@", "="
// or "<" on a little-endian machine).
bool isInt64Format(const char* format, Py_ssize_t itemSize) {
  if (itemSize != 8 || !format) return false;
  if (*format == '@' || *format == '=' || (*format == '<' && PY_LITTLE_ENDIAN)) ++format;
  return (format[0] == 'q' || format[0] == 'l') && format[1] == '\0';
}

// The buffers of the inputs, released on every way out.
class Int64Buffers {
 public:
  explicit Int64Buffers(const Py::Sequence& inputs) {
    m_views.reserve(static_cast<size_t>(inputs.length()));
    for (Py::Sequence::size_type i = 0; i < inputs.length(); ++i) {
      Py_buffer view;
      if (PyObject_GetBuffer(inputs[i].ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        releaseAll();
        throw Py::Exception();
      }
      if (view.ndim > 1 || !isInt64Format(view.format, view.itemsize)) {
        // A constructor that throws runs no destructor: what it holds goes here.
        PyBuffer_Release(&view);
        releaseAll();
        throw Py::TypeError("_time_order takes one-dimensional int64 buffers");
      }
      m_views.push_back(view);
    }
  }
  ~Int64Buffers() { releaseAll(); }
  Int64Buffers(const Int64Buffers&) = delete;
  Int64Buffers& operator=(const Int64Buffers&) = delete;

  size_t size() const { return m_views.size(); }
  const int64_t* times(size_t i) const { return static_cast<const int64_t*>(m_views[i].buf); }
  size_t length(size_t i) const { return static_cast<size_t>(m_views[i].len / 8); }

 private:
  void releaseAll() {
    for (Py_buffer& view : m_views) PyBuffer_Release(&view);
    m_views.clear();
  }

  std::vector<Py_buffer> m_views;
};

}  // namespace

Py::Object VelquinModule::timeOrder(const Py::Tuple& args) {
  if (args.length() != 1) throw Py::TypeError("_time_order expects a sequence of int64 buffers");
  const Int64Buffers buffers{Py::Sequence(args[0])};
  std::vector<const int64_t*> times(buffers.size());
  std::vector<size_t> lengths(buffers.size());
  size_t total = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    times[i] = buffers.times(i);
    lengths[i] = buffers.length(i);
    total += lengths[i];
  }
  Py::Object order = numpyCreateArray(static_cast<long>(total), NumpyDataTypes_Int64);
  int64_t* positions = numpyGetDataPointer<int64_t>(order);
  {
    GilRelease unlocked;
    cMdfTimeOrder_merge(times.data(), lengths.data(), buffers.size(), positions);
  }
  return order;
}
