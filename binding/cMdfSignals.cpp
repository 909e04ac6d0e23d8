// MdfFile._can_frame_arrays: the CAN data frames that get_signals decodes,
// straight from the core's time-ordered merge into numpy arrays, with no
// DataFrame and no Python object per frame. Matching frames to messages and
// cutting out signals is column arithmetic in Python (velquin/signals.py).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cMdfWrapper.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMethodSupport.h"
#include "pyNumpyHelpers.h"
#include "velquin/cMdfMessageMerge.h"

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

struct MergeCloser {
  void operator()(cMdfMessageMerge* merge) const { cMdfMessageMerge_dtor(merge); }
};

struct CanFrameColumns {
  std::vector<double> seconds;
  std::vector<uint8_t> busChannels;
  std::vector<uint32_t> ids;
  std::vector<uint8_t> extended;
  std::vector<uint8_t> lengths;
  std::vector<uint8_t> payloads;  // back to back
  size_t longest = 0;

  void append(const cCanMsg& frame) {
    const size_t length = std::min<size_t>(frame.dataLength, sizeof frame.dataBytes);
    seconds.push_back(frame.timestamp);
    busChannels.push_back(frame.busChannel);
    ids.push_back(frame.id & kIdentifierBits);
    extended.push_back(frame.ide || (frame.id & kExtendedBit) != 0);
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
Py::Object arrayOf(const std::vector<T>& values, NumpyDataTypes type) {
  Py::Object array = numpyCreateArray(static_cast<long>(values.size()), type);
  if (!values.empty()) {
    std::memcpy(numpyGetDataPointer<T>(array), values.data(), values.size() * sizeof(T));
  }
  return array;
}

// The payloads as the rows of one zero-padded matrix, flattened.
Py::Object payloadMatrix(const CanFrameColumns& columns, size_t width) {
  const size_t rows = columns.lengths.size();
  Py::Object array = numpyCreateArray(static_cast<long>(rows * width), NumpyDataTypes_Uint8);
  uint8_t* row = numpyGetDataPointer<uint8_t>(array);
  std::memset(row, 0, rows * width);
  const uint8_t* payload = columns.payloads.data();
  for (size_t at = 0; at < rows; ++at, row += width) {
    copyPayload(row, payload, columns.lengths[at]);
    payload += columns.lengths[at];
  }
  return array;
}

// The seconds travel in a uint64 array, bit for bit; Python views them as
// float64.
Py::Object secondsArray(const std::vector<double>& seconds) {
  static_assert(sizeof(double) == sizeof(uint64_t), "a double is not 64 bits wide");
  Py::Object array = numpyCreateArray(static_cast<long>(seconds.size()), NumpyDataTypes_Uint64);
  if (!seconds.empty()) {
    std::memcpy(numpyGetDataPointer<uint64_t>(array), seconds.data(),
                seconds.size() * sizeof(double));
  }
  return array;
}

Py::Object arraysOf(const CanFrameColumns& columns) {
  const size_t width = columns.longest + kReadSlack;
  return Py::TupleN(
      secondsArray(columns.seconds), arrayOf(columns.busChannels, NumpyDataTypes_Uint8),
      arrayOf(columns.ids, NumpyDataTypes_Uint32), arrayOf(columns.extended, NumpyDataTypes_Uint8),
      arrayOf(columns.lengths, NumpyDataTypes_Uint8), payloadMatrix(columns, width),
      Py::Long(static_cast<unsigned long>(width)));
}

}  // namespace

// The method is defined inside the class's own registration, where the
// file handle and its one-call-at-a-time guard are in reach.
void cMdfWrapper::registerSignalsMethod() {
  const auto canFrameArrays = [](PyObject* self, PyObject*) -> PyObject* {
    return pyMethodSupport::guarded([&] {
      const cMdfWrapper& wrapper = pyMethodSupport::objectOf<cMdfWrapper>(self);
      const ExclusiveUse use(wrapper);
      const std::unique_ptr<cMdfMessageMerge, MergeCloser> merge(cMdfMessageMerge_ctor(
          wrapper.file(), 1u << cMdfRecord_type_CAN_DataFrame, cMdfMessageMerge_sortInterleaved));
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
      return arraysOf(columns);
    });
  };
  add_method("_can_frame_arrays", static_cast<PyCFunction>(canFrameArrays), METH_NOARGS,
             "The CAN data frames for velquin.signals, in the order of the core's merge: (seconds "
             "as float64 bits, bus channels, ids, extended flags, payload lengths, payload matrix "
             "flattened, matrix width)");
}
