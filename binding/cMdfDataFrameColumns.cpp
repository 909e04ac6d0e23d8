#include "cMdfDataFrameColumns.h"

#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "pyPrefaultedArenas.h"
#include "pyTypeSupport.h"

namespace dataframe {

namespace {

// The ints 0 to 255, made once per column: a payload list holds references
// to them, so building a row costs no allocation beyond the list itself.
class ByteValues {
 public:
  ByteValues() {
    for (int value = 0; value < 256; ++value) {
      PyObject* number = PyLong_FromLong(value);
      if (!number) throw Py::Exception();
      m_values[value] = Py::Object(number, true);
    }
  }
  PyObject* operator[](uint8_t value) const { return m_values[value].ptr(); }

 private:
  Py::Object m_values[256];
};

// A list made as list(bytes) makes it, without what PyList_New adds for
// lists in general: its item array is not zeroed before being filled, and
// it is never handed to the cyclic collector. A list of ints is in no
// reference cycle; left tracked, a million new lists make the collector
// walk all of them again and again.
PyObject* newList(const uint8_t* bytes, size_t count, const ByteValues& values) {
  PyListObject* list = PyObject_GC_New(PyListObject, &PyList_Type);
  if (!list) throw Py::Exception();
  PyObject** items = nullptr;
  if (count > 0) {
    items = static_cast<PyObject**>(PyMem_Malloc(count * sizeof(PyObject*)));
    if (!items) {
      PyObject_GC_Del(list);
      PyErr_NoMemory();
      throw Py::Exception();
    }
    for (size_t i = 0; i < count; ++i) {
      PyObject* value = values[bytes[i]];
      Py_INCREF(value);
      items[i] = value;
    }
  }
  list->ob_item = items;
  Py_SET_SIZE(list, static_cast<Py_ssize_t>(count));
  list->allocated = static_cast<Py_ssize_t>(count);
  return reinterpret_cast<PyObject*>(list);
}

// The objects made here hold no references to containers, so a collection
// run while a million of them are made would only walk everything else.
class CollectorPause {
 public:
  CollectorPause() : m_wasEnabled(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (m_wasEnabled) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool m_wasEnabled;
};

template <class Offset>
Py::Object offsetsArray(const uint64_t* ends, size_t rows, NumpyDataTypes type) {
  Py::Object array = numpyCreateArray(static_cast<long>(rows + 1), type);
  Offset* offsets = numpyGetDataPointer<Offset>(array);
  offsets[0] = 0;
  for (size_t row = 0; row < rows; ++row) offsets[row + 1] = static_cast<Offset>(ends[row]);
  return array;
}

Py::Object viewAs(const Py::Object& array, const char* dtype) {
  return callObject(array.getAttr("view"), Py::TupleN(Py::String(dtype)));
}

}  // namespace

uint8_t* ColumnBlock::take(size_t length) {
  const size_t room = (length + kAlignment - 1) / kAlignment * kAlignment;
  if (!m_made) {
    m_size += room;
    return nullptr;
  }
  uint8_t* data = m_data + m_at;
  m_at += room;
  return data;
}

void ColumnBlock::make() {
  m_made = true;
  m_bytes = numpyCreateArray(static_cast<long>(m_size + kAlignment), NumpyDataTypes_Uint8);
  m_data = numpyGetDataPointer<uint8_t>(m_bytes);
  m_at = (kAlignment - reinterpret_cast<uintptr_t>(m_data) % kAlignment) % kAlignment;
#if defined(__linux__) && defined(MADV_NOHUGEPAGE)
  // numpy asks for huge pages from 4 MiB on. Where free memory is handed
  // back to a virtual machine's host, a huge page is often made of memory
  // the host took back, and zeroing it then stalls for tens of milliseconds;
  // small pages are faulted in ahead instead (stretch()).
  const BackgroundPrefault::Stretch pages = BackgroundPrefault::wholePages(stretch());
  if (pages.length > 0) madvise(pages.begin, pages.length, MADV_NOHUGEPAGE);  // only advice
#endif
}

BackgroundPrefault::Stretch ColumnBlock::stretch() const { return {m_data, m_size + kAlignment}; }

Py::Object ColumnBlock::viewOf(const void* data, size_t length, NumpyDataTypes type) const {
  const size_t offset =
      length > 0 ? static_cast<size_t>(static_cast<const uint8_t*>(data) - m_data) : 0;
  return numpyViewOf(m_bytes, offset, length, type);
}

std::unique_ptr<BackgroundPrefault> TableMemory::prefault() const {
  return std::make_unique<BackgroundPrefault>(
      std::vector<BackgroundPrefault::Stretch>{m_handed.stretch(), m_scratch.stretch()});
}

Py::Object TableMemory::copied(const void* data, size_t count, size_t size, NumpyDataTypes type) {
  Py::Object array = numpyCreateArray(static_cast<long>(count), type);
  if (count > 0) {
    const Py::Object bytes = callObject(array.getAttr("view"), Py::TupleN(Py::String("uint8")));
    std::memcpy(numpyGetDataPointer<uint8_t>(bytes), data, count * size);
  }
  return array;
}

namespace {

// The references a fresh object array's slots hold to None, given back in
// one step once the slots hold the rows' objects: one decrement per row on
// the one object would make every row wait for the previous one's.
class NoneReferences {
 public:
  explicit NoneReferences(size_t count) : m_count(count) {}
  ~NoneReferences() {
    // None is never freed; where it is immortal its count does not change.
    Py_SET_REFCNT(Py_None, Py_REFCNT(Py_None) - static_cast<Py_ssize_t>(m_count));
  }
  NoneReferences(const NoneReferences&) = delete;
  NoneReferences& operator=(const NoneReferences&) = delete;
  void taken() { ++m_count; }

 private:
  size_t m_count;
};

// Slots of a fresh object array hold None; each is replaced in place, which
// saves numpy's item assignment per row.
template <class MakeItem>
void fillSlots(PyObject** slots, size_t rows, const uint8_t* bytes, const uint64_t* ends,
               MakeItem makeItem) {
  NoneReferences released(0);
  uint64_t begin = 0;
  for (size_t row = 0; row < rows; ++row) {
    PyObject* item = makeItem(bytes + begin, static_cast<size_t>(ends[row] - begin));
    if (!item) throw Py::Exception();
    begin = ends[row];
    PyObject* previous = slots[row];
    slots[row] = item;
    if (previous == Py_None) {
      released.taken();
    } else {
      Py_XDECREF(previous);
    }
  }
}

// What a request takes in the small-object allocator: it rounds up to 16
// bytes and leaves requests above 512 to malloc.
size_t inArenas(size_t bytes) { return bytes <= 512 ? (bytes + 15) / 16 * 16 : 0; }

// About what the rows' objects take in arenas: a list is 56 bytes with the
// collector's header, and its item array 8 per byte; a bytes object 33 and
// one per byte, where empty and 1-byte ones are shared. Pools lose up to a
// few percent to their headers and to what is left at their ends.
size_t objectBytes(const uint64_t* ends, size_t rows, bool asLists) {
  size_t total = 0;
  uint64_t begin = 0;
  for (size_t row = 0; row < rows; ++row) {
    const size_t count = static_cast<size_t>(ends[row] - begin);
    begin = ends[row];
    if (asLists) {
      total += inArenas(56) + (count > 0 ? inArenas(8 * count) : 0);
    } else if (count > 1) {
      total += inArenas(33 + count);
    }
  }
  return total + total / 32 + (size_t{1} << 20);
}

Py::Object payloadObjects(const TableArray<uint8_t>& bytes, const TableArray<uint64_t>& ends,
                          bool asLists) {
  const size_t rows = ends.size();
  Py::Object array = numpyCreateArray(static_cast<long>(rows), NumpyDataTypes_Object);
  PyObject** slots = numpyObjectSlots(array);
  const ByteValues values;
  const CollectorPause pause;
  const PrefaultedArenas arenas(objectBytes(ends.data(), rows, asLists));
  if (asLists) {
    fillSlots(slots, rows, bytes.data(), ends.data(),
              [&](const uint8_t* row, size_t count) { return newList(row, count, values); });
  } else {
    fillSlots(slots, rows, bytes.data(), ends.data(), [](const uint8_t* row, size_t count) {
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(row),
                                       static_cast<Py_ssize_t>(count));
    });
  }
  return array;
}

}  // namespace

// Arrow's offsets: row i at [offsets[i], offsets[i+1]). For 32-bit offsets
// the ends array turns into them in place: offset i+1 goes to bytes
// [4i+4, 4i+8), which lie at or below end i's own bytes [8i, 8i+8), so every
// end is read before anything is written over it.
Py::Object TableMemory::arrowOffsets(TableArray<uint64_t>& ends, bool large) const {
  const size_t rows = ends.size();
  if (large || rows == 0) {
    return large ? offsetsArray<uint64_t>(ends.data(), rows, NumpyDataTypes_Uint64)
                 : offsetsArray<uint32_t>(ends.data(), rows, NumpyDataTypes_Uint32);
  }
  const Py::Object endsArray = arrayOf(ends, TableArrayRole::payloadEnds, NumpyDataTypes_Uint64);
  uint8_t* bytes = numpyGetDataPointer<uint8_t>(viewAs(endsArray, "uint8"));
  for (size_t row = 0; row < rows; ++row) {
    uint64_t end;
    std::memcpy(&end, bytes + 8 * row, sizeof end);
    const uint32_t offset = static_cast<uint32_t>(end);
    if (row == 0) std::memset(bytes, 0, sizeof offset);
    std::memcpy(bytes + 4 * (row + 1), &offset, sizeof offset);
  }
  PyObject* offsets =
      PySequence_GetSlice(viewAs(endsArray, "uint32").ptr(), 0, static_cast<Py_ssize_t>(rows + 1));
  if (!offsets) throw Py::Exception();
  return Py::Object(offsets, true);
}

// One buffer and one offsets array, wrapped without a Python object per row
// and without copying the bytes. Offsets are 32-bit (Arrow's binary) while
// they fit, 64-bit (large_binary) beyond.
Py::Object TableMemory::arrowPayload(TableArray<uint8_t>& bytes, TableArray<uint64_t>& ends) const {
  const Py::Module pyarrow = importModule("pyarrow");
  const bool large = bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max());
  const size_t rows = ends.size();
  const Py::Object offsets = arrowOffsets(ends, large);
  const Py::Object data = arrayOf(bytes, TableArrayRole::payloadBytes, NumpyDataTypes_Uint8);

  const Py::Object pyBuffer = pyarrow.getAttr("py_buffer");
  Py::List parts;
  parts.append(Py::None());
  parts.append(callObject(pyBuffer, Py::TupleN(offsets)));
  parts.append(callObject(pyBuffer, Py::TupleN(data)));
  const Py::Object type =
      callObject(pyarrow.getAttr(large ? "large_binary" : "binary"), Py::Tuple());
  const Py::Object fromBuffers = pyarrow.getAttr("Array").getAttr("from_buffers");
  const Py::Object arrowArray =
      callObject(fromBuffers, Py::TupleN(type, Py::Long(static_cast<long>(rows)), parts));
  const Py::Object extensionArray =
      importModule("pandas").getAttr("arrays").getAttr("ArrowExtensionArray");
  return callObject(extensionArray, Py::TupleN(arrowArray));
}

Py::Object TableMemory::payloadOf(TableArray<uint8_t>& bytes, TableArray<uint64_t>& ends) const {
  switch (m_payload) {
    case Payload::list:
      return payloadObjects(bytes, ends, true);
    case Payload::bytes:
      return payloadObjects(bytes, ends, false);
    case Payload::arrow:
      return arrowPayload(bytes, ends);
  }
  throw Py::ValueError("Unknown payload kind");
}

}  // namespace dataframe
