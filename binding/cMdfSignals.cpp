// MdfFile._can_frame_arrays: the CAN data frames that get_signals decodes,
// from the file's data groups (canFrameLog) into numpy arrays, with no
// DataFrame and no Python object per frame. The frames come grouped by bus
// channel, extended flag and identifier, each group in time order, so that
// each message's rows are one slice; matching groups to messages and cutting
// out signals is column arithmetic in Python (velquin/signals.py).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <vector>

#include "absoluteMicros.h"
#include "cMdfWrapper.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMethodSupport.h"
#include "pyNumpyHelpers.h"
#include "velquin/cMdfCanFrameLog.h"
#include "velquin/cMdfSource.h"

namespace {

// Slack behind the longest payload in each matrix row, so that an 8-byte
// read starting at any payload byte stays inside the row.
constexpr size_t kReadSlack = 8;
constexpr size_t kClassicLength = 8;

// The output columns, each a view of one numpy array: one allocation rather
// than four, which numpy backs with huge pages from a few megabytes on.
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
Py::Object groupedArrays(const CanFrameLog& frames, const AbsoluteMicros& absolute) {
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
  const CanFrameLog::Row* row = frames.rows.data();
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
      const std::vector<cMdfBlock_DG_t*> groups = wrapper.m_source->dataGroups();
      CanFrameLog frames;
      CoreCallScope scope;
      bool complete;
      {
        const GilRelease released(wrapper.readsWithoutPython());
        complete = collectCanFrames(groups, frames);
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
