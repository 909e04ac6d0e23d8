// MdfFile._can_frame_arrays: the CAN data frames that get_signals decodes,
// straight from the core's time-ordered merge into numpy arrays, with no
// DataFrame and no Python object per frame. The frames come grouped by bus
// channel, extended flag and identifier, so that each message's rows are one
// slice; matching groups to messages and cutting out signals is column
// arithmetic in Python (velquin/signals.py).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "absoluteMicros.h"
#include "cMdfWrapper.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMethodSupport.h"
#include "pyNumpyHelpers.h"
#include "velquin/cMdfMessageMerge.h"
#include "velquin/cMdfSource.h"

namespace {

// Loggers that keep the IDE flag in the identifier set bit 31.
constexpr uint32_t kExtendedBit = 1u << 31;
constexpr uint32_t kIdentifierBits = 0x1FFFFFFF;
// Slack behind the longest payload in each matrix row, so that an 8-byte
// read starting at any payload byte stays inside the row.
constexpr size_t kReadSlack = 8;

// A copy whose length is known only at run time compiles to a string
// instruction that is slow for a few bytes; classic CAN's eight go as one word.
void copyPayload(uint8_t* to, const uint8_t* from, size_t length) {
  if (length == 8) {
    std::memcpy(to, from, 8);
  } else {
    std::memcpy(to, from, length);
  }
}

// Dense numbers 0, 1, ... for frame keys, in the order they first appear.
// Open addressing: a log holds few distinct keys and looks one up per frame.
class KeyNumbers {
 public:
  uint32_t numberOf(uint64_t key) {
    if (2 * (m_keys.size() + 1) > m_slots.size()) grow();
    const size_t last = m_slots.size() - 1;
    for (size_t at = slotOf(key);; at = (at + 1) & last) {
      Slot& slot = m_slots[at];
      if (slot.number == kFree) {
        slot = {key, static_cast<uint32_t>(m_keys.size())};
        m_keys.push_back(key);
        return slot.number;
      }
      if (slot.key == key) return slot.number;
    }
  }
  const std::vector<uint64_t>& keys() const { return m_keys; }

 private:
  struct Slot {
    uint64_t key;
    uint32_t number;
  };
  static constexpr uint32_t kFree = UINT32_MAX;

  // Fibonacci hashing: the top bits of the key times 2**64 / golden ratio.
  size_t slotOf(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - m_bits));
  }
  void grow() {
    ++m_bits;
    m_slots.assign(size_t{1} << m_bits, Slot{0, kFree});
    std::vector<uint64_t> keys;
    keys.swap(m_keys);
    for (uint64_t key : keys) numberOf(key);
  }

  unsigned m_bits = 3;
  std::vector<Slot> m_slots;
  std::vector<uint64_t> m_keys;
};

// A frame's key: bus channel, extended flag and identifier, each in its own
// bits, so that frames of one message on one bus share it.
uint64_t keyOf(const cCanMsg& frame) {
  const bool extended = frame.ide || (frame.id & kExtendedBit) != 0;
  return uint64_t{frame.busChannel} << 40 | uint64_t{extended} << 32 | (frame.id & kIdentifierBits);
}

// The frames in the merge's order, each with the number of its key.
struct CanFrameColumns {
  std::vector<double> seconds;
  std::vector<uint32_t> keyNumbers;
  std::vector<uint8_t> lengths;
  std::vector<uint8_t> payloads;  // back to back
  size_t longest = 0;
  KeyNumbers numbers;

  void append(const cCanMsg& frame) {
    const size_t length = std::min<size_t>(frame.dataLength, sizeof frame.dataBytes);
    seconds.push_back(frame.timestamp);
    keyNumbers.push_back(numbers.numberOf(keyOf(frame)));
    lengths.push_back(static_cast<uint8_t>(length));
    const size_t at = payloads.size();
    payloads.resize(at + length);
    copyPayload(payloads.data() + at, frame.dataBytes, length);
    longest = std::max(longest, length);
  }
};

// Core work only, run without the interpreter lock when the file allows:
// false when memory ran out.
bool collectFrames(cMdfMessageMerge* merge, CanFrameColumns& columns) {
  try {
    cMdfRecord_type type = cMdfRecord_type_Invalid;
    for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge, &type));) {
      if (type == cMdfRecord_type_CAN_DataFrame && !message->can.remote)
        columns.append(message->can);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

template <class T>
T* newArray(Py::Object& array, size_t length, NumpyDataTypes type) {
  array = numpyCreateArray(static_cast<long>(length), type);
  return numpyGetDataPointer<T>(array);
}

// The frames grouped by key (groups in the order their keys first appear,
// frames of a group in the merge's order) as numpy arrays: (seconds as
// float64 bits, absolute times as datetime64[us], each frame's place in the
// merge, payload lengths, payloads as the rows of one zero-padded matrix
// flattened, matrix width, the keys, the end of each key's rows).
Py::Object groupedArrays(const CanFrameColumns& columns, const AbsoluteMicros& absolute) {
  const size_t rows = columns.lengths.size();
  const size_t width = columns.longest + kReadSlack;
  const std::vector<uint64_t>& keys = columns.numbers.keys();

  std::vector<uint64_t> next(keys.size(), 0);  // first the counts, then where each group goes on
  for (uint32_t number : columns.keyNumbers) ++next[number];
  Py::Object ends;
  uint64_t* end = newArray<uint64_t>(ends, keys.size(), NumpyDataTypes_Uint64);
  uint64_t total = 0;
  for (size_t group = 0; group < keys.size(); ++group) {
    const uint64_t count = next[group];
    next[group] = total;
    total += count;
    end[group] = total;
  }

  static_assert(sizeof(double) == sizeof(uint64_t), "a double is not 64 bits wide");
  Py::Object seconds, micros, places, lengths, matrix, keyArray;
  uint64_t* second = newArray<uint64_t>(seconds, rows, NumpyDataTypes_Uint64);
  uint64_t* micro = newArray<uint64_t>(micros, rows, NumpyDataTypes_Datetime64us);
  uint64_t* place = newArray<uint64_t>(places, rows, NumpyDataTypes_Uint64);
  uint8_t* length = newArray<uint8_t>(lengths, rows, NumpyDataTypes_Uint8);
  uint8_t* row = newArray<uint8_t>(matrix, rows * width, NumpyDataTypes_Uint8);
  if (rows) std::memset(row, 0, rows * width);
  const uint8_t* payload = columns.payloads.data();
  for (size_t at = 0; at < rows; ++at) {
    const uint64_t to = next[columns.keyNumbers[at]]++;
    std::memcpy(second + to, &columns.seconds[at], sizeof(double));
    micro[to] = static_cast<uint64_t>(absolute.of(columns.seconds[at]));
    place[to] = at;
    length[to] = columns.lengths[at];
    copyPayload(row + to * width, payload, columns.lengths[at]);
    payload += columns.lengths[at];
  }
  uint64_t* key = newArray<uint64_t>(keyArray, keys.size(), NumpyDataTypes_Uint64);
  if (!keys.empty()) std::memcpy(key, keys.data(), keys.size() * sizeof(uint64_t));
  return Py::TupleN(seconds, micros, places, lengths, matrix,
                    Py::Long(static_cast<unsigned long>(width)), keyArray, ends);
}

}  // namespace

// The method is defined inside the class's own registration, where the
// file handle and its one-call-at-a-time guard are in reach.
void cMdfWrapper::registerSignalsMethod() {
  const auto canFrameArrays = [](PyObject* self, PyObject*) -> PyObject* {
    return pyMethodSupport::guarded([&] {
      const cMdfWrapper& wrapper = pyMethodSupport::objectOf<cMdfWrapper>(self);
      const ExclusiveUse use(wrapper);
      const cMdfSource::Merge merge = wrapper.m_source->merge(1u << cMdfRecord_type_CAN_DataFrame,
                                                              cMdfMessageMerge_sortInterleaved);
      if (!merge) throw Py::MemoryError("Could not create the message merge");
      CanFrameColumns columns;
      CoreCallScope scope;
      bool complete;
      {
        const GilRelease released(wrapper.readsWithoutPython());
        complete = collectFrames(merge.get(), columns);
      }
      scope.raiseParked();
      if (!complete) throw Py::MemoryError("Could not collect the CAN frames");
      return groupedArrays(columns, AbsoluteMicros(wrapper.startTimeNs()));
    });
  };
  add_method("_can_frame_arrays", static_cast<PyCFunction>(canFrameArrays), METH_NOARGS,
             "The CAN data frames for velquin.signals, grouped by bus channel, extended flag and "
             "identifier (see groupedArrays in cMdfSignals.cpp)");
}
