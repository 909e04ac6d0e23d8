// MdfFile._can_frame_arrays: the CAN data frames that get_signals decodes,
// straight from the core's time-ordered merge into numpy arrays, with no
// DataFrame and no Python object per frame. The frames come grouped by bus
// channel, extended flag and identifier, each group in time order, so that
// each message's rows are one slice; matching groups to messages and cutting
// out signals is column arithmetic in Python (velquin/signals.py).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <type_traits>
#include <vector>

#include "absoluteMicros.h"
#include "cMdfWrapper.h"
#include "growingBuffer.h"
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
constexpr size_t kClassicLength = 8;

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

// What a key's frames came to: how many, and whether their times never went
// back (as numpy compares: a NaN breaks the order too).
struct KeyTally {
  uint64_t count = 0;
  double lastSeconds = 0;
  bool inOrder = true;
};

// The frames in the merge's order, each with the number of its key.
struct FrameLog {
  struct Row {
    double seconds;
    uint32_t keyNumber;
    uint8_t length;
  };
  GrowingBuffer<Row> rows;
  GrowingBuffer<uint8_t> payloads;  // back to back
  size_t longest = 0;
  KeyNumbers numbers;
  std::vector<KeyTally> tallies;
  bool inOrder = true;  // the merge's times never went back (as numpy compares)

  void append(const cCanMsg& frame) {
    const size_t length = std::min<size_t>(frame.dataLength, sizeof frame.dataBytes);
    const uint32_t number = numbers.numberOf(keyOf(frame));
    if (number == tallies.size()) tallies.emplace_back();
    tally(tallies[number], frame.timestamp);
    if (rows.size() && !(frame.timestamp >= rows.data()[rows.size() - 1].seconds)) inOrder = false;
    *rows.extend(1) = Row{frame.timestamp, number, static_cast<uint8_t>(length)};
    if (length == kClassicLength) {  // a constant size: one word, no string instruction
      std::memcpy(payloads.extend(kClassicLength), frame.dataBytes, kClassicLength);
    } else {
      std::memcpy(payloads.extend(length), frame.dataBytes, length);
    }
    longest = std::max(longest, length);
  }

 private:
  static void tally(KeyTally& key, double seconds) {
    if (key.count++ && !(seconds >= key.lastSeconds)) key.inOrder = false;
    key.lastSeconds = seconds;
  }
};

// Core work only, run without the interpreter lock when the file allows:
// false when memory ran out.
bool collectFrames(cMdfMessageMerge* merge, FrameLog& frames) {
  try {
    cMdfRecord_type type = cMdfRecord_type_Invalid;
    for (const cBusMsg_s* message; (message = cMdfMessageMerge_next(merge, &type));) {
      if (type == cMdfRecord_type_CAN_DataFrame && !message->can.remote)
        frames.append(message->can);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The output columns, each a view of one numpy array: one allocation of a
// few megabytes, which numpy backs with huge pages, rather than four.
class ColumnArena {
 public:
  ColumnArena(size_t rows, size_t width) {
    const size_t sizes[kColumns] = {8 * rows, 8 * rows, rows, width * rows};
    size_t total = 0;
    for (size_t column = 0; column < kColumns; ++column) {
      m_offsets[column] = total;
      m_sizes[column] = sizes[column];
      total += (sizes[column] + kAlign - 1) / kAlign * kAlign;
    }
    m_array = numpyCreateArray(static_cast<long>(total), NumpyDataTypes_Uint8);
    m_base = numpyGetDataPointer<uint8_t>(m_array);
  }

  uint64_t* micros() const { return reinterpret_cast<uint64_t*>(m_base + m_offsets[0]); }
  uint64_t* ranks() const { return reinterpret_cast<uint64_t*>(m_base + m_offsets[1]); }
  uint8_t* lengths() const { return m_base + m_offsets[2]; }
  uint8_t* matrix() const { return m_base + m_offsets[3]; }

  // The columns as numpy arrays of their types, in the order above.
  Py::Tuple views() const {
    const char* types[kColumns] = {"M8[us]", "<u8", "u1", "u1"};
    Py::Tuple result(kColumns);
    for (size_t column = 0; column < kColumns; ++column) {
      const auto from = static_cast<Py_ssize_t>(m_offsets[column]);
      const Py::Object bytes(
          PySequence_GetSlice(m_array.ptr(), from, from + static_cast<Py_ssize_t>(m_sizes[column])),
          true);
      result[column] = bytes.callMemberFunction("view", Py::TupleN(Py::String(types[column])));
    }
    return result;
  }

 private:
  static constexpr size_t kColumns = 4;
  static constexpr size_t kAlign = 64;
  size_t m_offsets[kColumns] = {};
  size_t m_sizes[kColumns] = {};
  Py::Object m_array;
  uint8_t* m_base = nullptr;
};

// Each frame's place in the time order of all frames: equal times (and NaN,
// last) in the merge's order, as a stable numpy argsort. Empty when that is
// the merge's own order, as in most files.
std::vector<uint64_t> timeRanks(const FrameLog& frames) {
  std::vector<uint64_t> ranks;
  if (frames.inOrder) return ranks;
  const size_t rows = frames.rows.size();
  std::vector<uint64_t> order(rows);
  std::iota(order.begin(), order.end(), uint64_t{0});
  const FrameLog::Row* row = frames.rows.data();
  std::stable_sort(order.begin(), order.end(), [row](uint64_t a, uint64_t b) {
    const double first = row[a].seconds, second = row[b].seconds;
    return !std::isnan(first) && (std::isnan(second) || first < second);
  });
  ranks.resize(rows);
  for (size_t at = 0; at < rows; ++at) ranks[order[at]] = at;
  return ranks;
}

// Puts one key's rows [first, end) of every column in the order of their ranks.
void sortRows(const ColumnArena& arena, size_t first, size_t end, size_t width) {
  std::vector<size_t> order(end - first);
  std::iota(order.begin(), order.end(), first);
  const uint64_t* ranks = arena.ranks();
  std::sort(order.begin(), order.end(),
            [ranks](size_t a, size_t b) { return ranks[a] < ranks[b]; });
  const auto permute = [&](auto* column, size_t itemWidth) {
    using Item = std::remove_pointer_t<decltype(column)>;
    const std::vector<Item> copy(column + first * itemWidth, column + end * itemWidth);
    for (size_t at = 0; at < order.size(); ++at)
      std::memcpy(column + (first + at) * itemWidth, copy.data() + (order[at] - first) * itemWidth,
                  itemWidth * sizeof(Item));
  };
  permute(arena.micros(), 1);
  permute(arena.ranks(), 1);
  permute(arena.lengths(), 1);
  permute(arena.matrix(), width);
}

// The frames grouped by key (groups in the order their keys first appear,
// frames of a group in time order) as numpy arrays: (absolute times as
// datetime64[us], each frame's place in the time order of all frames,
// payload lengths, payloads as the rows of one zero-padded matrix
// flattened, matrix width, the keys, the end of each key's rows).
Py::Object groupedArrays(const FrameLog& frames, const AbsoluteMicros& absolute) {
  const size_t rows = frames.rows.size();
  const size_t width = frames.longest + kReadSlack;
  const std::vector<uint64_t>& keys = frames.numbers.keys();

  Py::Tuple keyArrays(2);
  keyArrays[0] = numpyCreateArray(static_cast<long>(keys.size()), NumpyDataTypes_Uint64);
  keyArrays[1] = numpyCreateArray(static_cast<long>(keys.size()), NumpyDataTypes_Uint64);
  uint64_t* key = numpyGetDataPointer<uint64_t>(keyArrays[0]);
  uint64_t* end = numpyGetDataPointer<uint64_t>(keyArrays[1]);
  std::vector<uint64_t> next(keys.size());  // where each key's next row goes
  uint64_t total = 0;
  for (size_t group = 0; group < keys.size(); ++group) {
    next[group] = total;
    total += frames.tallies[group].count;
    key[group] = keys[group];
    end[group] = total;
  }

  const std::vector<uint64_t> timeRank = timeRanks(frames);
  const ColumnArena arena(rows, width);
  uint64_t* micros = arena.micros();
  uint64_t* ranks = arena.ranks();
  uint8_t* lengths = arena.lengths();
  uint8_t* matrix = arena.matrix();
  const uint8_t* payload = frames.payloads.data();
  const FrameLog::Row* row = frames.rows.data();
  for (size_t at = 0; at < rows; ++at, ++row) {
    const uint64_t to = next[row->keyNumber]++;
    micros[to] = static_cast<uint64_t>(absolute.of(row->seconds));
    ranks[to] = timeRank.empty() ? at : timeRank[at];
    lengths[to] = row->length;
    uint8_t* cells = matrix + to * width;
    if (row->length == kClassicLength && width == kClassicLength + kReadSlack) {
      std::memcpy(cells, payload, kClassicLength);
      std::memset(cells + kClassicLength, 0, kReadSlack);
    } else {
      std::memcpy(cells, payload, row->length);
      std::memset(cells + row->length, 0, width - row->length);
    }
    payload += row->length;
  }
  for (size_t group = 0; group < keys.size(); ++group) {
    if (!frames.tallies[group].inOrder)
      sortRows(arena, end[group] - frames.tallies[group].count, end[group], width);
  }
  const Py::Tuple columns = arena.views();
  return Py::TupleN(columns[0], columns[1], columns[2], columns[3],
                    Py::Long(static_cast<unsigned long>(width)), keyArrays[0], keyArrays[1]);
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
      FrameLog frames;
      CoreCallScope scope;
      bool complete;
      {
        const GilRelease released(wrapper.readsWithoutPython());
        complete = collectFrames(merge.get(), frames);
      }
      scope.raiseParked();
      if (!complete) throw Py::MemoryError("Could not collect the CAN frames");
      return groupedArrays(frames, AbsoluteMicros(wrapper.startTimeNs()));
    });
  };
  add_method("_can_frame_arrays", static_cast<PyCFunction>(canFrameArrays), METH_NOARGS,
             "The CAN data frames for velquin.signals, grouped by bus channel, extended flag and "
             "identifier, each group in time order (see groupedArrays in cMdfSignals.cpp)");
}
