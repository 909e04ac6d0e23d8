// The frames of open files, merged in time order by the time merge
// (core/decode/timeMerge.h; ties in the order the files are given), into the
// frame writer a batch of columns at a time. The files' messages are taken
// here rather than as the batch merge's batches: an error frame's
// identifier, IDE and direction, which the writer keeps, are no batch
// columns.

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "decode/timeMerge.h"
#include "velquin/cBusMsg.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfFrameWriter.h"
#include "velquin/cMdfMessageMerge.h"
#include "velquin/cReason.h"

namespace {

// Bounds the payload too: a row adds at most 255 bytes, so 4096 rows stay near 1 MB and their
// offsets fit int32_t.
constexpr size_t kBatchRows = 4096;

// Columns of equal length, one entry per row, except payload and offsets. Offsets has one entry
// more than there are rows: row r's bytes run from offsets[r] to offsets[r + 1]. Rows of 8, 0 and
// 3 bytes give 0, 8, 8, 11.
struct Batch {
  std::vector<int64_t> time;
  std::vector<uint8_t> kind, bus, ide, dlc, dataLength, dir, edl, esi, brs, errorType, received;
  std::vector<uint32_t> id;
  std::vector<int32_t> offsets{0};
  std::vector<uint8_t> payload;

  size_t rows() const { return time.size(); }
  // A new byte column must join this list, or its old rows would shift against the other columns
  // in the next batch. The vectors keep their capacity, so later batches rarely allocate.
  void clear() {
    for (auto* column : {&kind, &bus, &ide, &dlc, &dataLength, &dir, &edl, &esi, &brs, &errorType,
                         &received, &payload}) {
      column->clear();
    }
    time.clear();
    id.clear();
    // The leading 0 must survive, as it is where the first row's payload begins.
    offsets.assign(1, 0);
  }

  // Pushes to every column whatever the kind; what a kind doesn't carry stays zero.
  void add(const cBusMsg_s& message, cMdfRecord_type type, int64_t timeNs) {
    time.push_back(timeNs);
    kind.push_back(static_cast<uint8_t>(type));
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    uint8_t flags[5] = {};  // ide, dir, edl, esi, brs
    uint8_t code = 0, channel = 0, error = 0, receivedBytes = 0;
    uint32_t identifier = 0;
    switch (type) {
      case cMdfRecord_type_CAN_DataFrame:
      case cMdfRecord_type_CAN_RemoteFrame: {
        const cCanMsg& can = message.can;
        const bool remote = type == cMdfRecord_type_CAN_RemoteFrame;
        channel = can.busChannel;
        identifier = can.id;
        // Limited while still 64 bits wide: cast first, a length of 256 would turn into 0.
        length = static_cast<uint8_t>(std::min<uint64_t>(can.dataLength, cCanMsg_maxDataLength));
        // A remote frame keeps its length but adds no bytes, so its two offsets are equal.
        data = remote ? nullptr : can.dataBytes;
        code = can.dlc;
        flags[0] = can.ide, flags[1] = can.dir, flags[2] = can.edl, flags[3] = can.esi;
        flags[4] = can.brs;
        break;
      }
      case cMdfRecord_type_CAN_ErrorFrame:
        channel = message.canError.busChannel;
        identifier = message.canError.id;
        // Larger codes become 255 instead of wrapping, as 256 would to 0.
        error = static_cast<uint8_t>(std::min<uint32_t>(message.canError.errorType, 255));
        break;
      // Any kind other than the three above is read as a LIN frame.
      default: {
        const cLinMsg& lin = message.lin;
        channel = lin.busChannel;
        identifier = lin.id;
        length = static_cast<uint8_t>(std::min<uint64_t>(lin.dataLength, cLinMsg_maxDataLength));
        data = lin.dataBytes;
        code = length;
        receivedBytes = lin.receivedDataByteCount;
        flags[1] = lin.dir;
        break;
      }
    }
    bus.push_back(channel);
    id.push_back(identifier);
    ide.push_back(flags[0]);
    dir.push_back(flags[1]);
    edl.push_back(flags[2]);
    esi.push_back(flags[3]);
    brs.push_back(flags[4]);
    dlc.push_back(code);
    dataLength.push_back(length);
    errorType.push_back(error);
    received.push_back(receivedBytes);
    if (data) payload.insert(payload.end(), data, data + length);
    offsets.push_back(static_cast<int32_t>(payload.size()));
  }

  // The pointers are into this batch's vectors: the view holds only until the next add() or
  // clear().
  cMdfWriterFrames view() const {
    cMdfWriterFrames frames{};
    frames.rows = rows();
    frames.timestampNs = time.data();
    frames.kind = kind.data();
    frames.busChannel = bus.data();
    frames.id = id.data();
    frames.ide = ide.data();
    frames.dlc = dlc.data();
    frames.dataLength = dataLength.data();
    frames.dir = dir.data();
    frames.edl = edl.data();
    frames.esi = esi.data();
    frames.brs = brs.data();
    frames.errorType = errorType.data();
    frames.received = received.data();
    frames.payloadOffsets = offsets.data();
    frames.payload = payload.data();
    return frames;
  }
};

uint64_t startNsOf(const cMdf* file) {
  const cMdfBlock_ID_t* id = carc_cMdfBlock_to_cMdfBlock_ID_t(file->root);
  const cMdfBlock_HD_t* hd =
      id ? carc_cMdfBlock_to_cMdfBlock_HD_t(id->headerBlock.handle()) : nullptr;
  return hd ? hd->startTimeNs : 0;
}

// One file's merge, one message ahead.
struct Source {
  std::unique_ptr<cMdfMessageMerge, void (*)(cMdfMessageMerge*)> merge{nullptr,
                                                                       cMdfMessageMerge_dtor};
  uint64_t startNs = 0;
  const cBusMsg_s* message = nullptr;
  cMdfRecord_type type = cMdfRecord_type_Invalid;
  int64_t timeNs = 0;
  uint64_t withoutTime = 0;
  size_t number = 0;  // the file's place among those given

  // The time merge orders sources by key, and by rank where keys are equal.
  int64_t key() const { return timeNs; }
  size_t rank() const { return number; }

  // The next message with a time in ns; null at the end.
  bool advance() {
    while ((message = cMdfMessageMerge_next(merge.get(), &type))) {
      // The time is read through can for every kind, so this relies on all message kinds keeping
      // their timestamp in the same place.
      const double offsetNs = std::nearbyint(message->can.timestamp * 1e9);
      // The limit lies below INT64_MAX (about 9.22e18), so the cast is defined, and NaN fails the
      // comparison. A sum that overflows is dropped as well. Start 1000 ns and 1.5 s give
      // 1500001000.
      if (std::fabs(offsetNs) <= 9e18 && startNs <= uint64_t{INT64_MAX} &&
          !__builtin_add_overflow(static_cast<int64_t>(startNs), static_cast<int64_t>(offsetNs),
                                  &timeNs)) {
        return true;
      }
      ++withoutTime;
    }
    return false;
  }
};

uint8_t channelOf(const cBusMsg_s& message, cMdfRecord_type type) {
  if (type == cMdfRecord_type_CAN_ErrorFrame) return message.canError.busChannel;
  if (type == cMdfRecord_type_LIN_Frame) return message.lin.busChannel;
  return message.can.busChannel;
}

bool passes(const cMdfFrameFilter& filter, const Source& source) {
  // The start is included and the end is not, so adjoining time windows share no frame.
  if (source.timeNs < filter.startNs || source.timeNs >= filter.endNs) return false;
  const uint8_t channel = channelOf(*source.message, source.type);
  if (!filter.channels.empty() &&
      std::find(filter.channels.begin(), filter.channels.end(), channel) == filter.channels.end()) {
    return false;
  }
  // An empty list of ranges, like an empty list of channels, lets everything through; a range
  // includes both its ends.
  if (filter.idRanges.empty()) return true;
  const uint32_t id = source.message->can.id;
  for (const auto& [first, last] : filter.idRanges) {
    if (id >= first && id <= last) return true;
  }
  return false;
}

}  // namespace

// Keeps one pending message per file, repeatedly takes the earliest, filters it and adds it to the
// batch. False comes with a reason set here when arguments are missing or memory runs out.
bool cMdfFrameWriter_writeFiles(cMdfFrameWriter* writer, cMdf* const* files, size_t count,
                                const cMdfFrameFilter& filter, uint64_t* withoutTime) {
  if (!writer || (!files && count)) return cReason_set(cReasonCode_io, "no files to write");
  try {
    // Sized once and never grown, because the heads are pointers to its elements.
    std::vector<Source> sources(count);
    velquin::decode::TimeMerge<Source> heads;
    heads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      sources[i].merge.reset(
          cMdfMessageMerge_ctor(files[i], filter.kinds, cMdfMessageMerge_sortOutOfOrder));
      if (!sources[i].merge) return cReason_set(cReasonCode_memory, "out of memory");
      sources[i].startNs = startNsOf(files[i]);
      sources[i].number = i;
      // A file without a single timed message never joins the merge.
      if (sources[i].advance()) heads.push(&sources[i]);
    }
    Batch batch;
    // The earliest head; on a tie the file given first.
    while (Source* next = heads.top()) {
      // Must come before advance(), which overwrites the source's message, type and time.
      if (passes(filter, *next)) batch.add(*next->message, next->type, next->timeNs);
      if (next->advance()) {
        // The source's key has just changed, so its place among the heads has to be found again
        // before the next top().
        heads.topMoved();
      } else {
        heads.popTop();
      }
      if (batch.rows() == kBatchRows) {
        const cMdfWriterFrames frames = batch.view();
        if (!cMdfFrameWriter_write(writer, &frames)) return false;
        batch.clear();
      }
    }
    // Hands over what is left, possibly zero rows: 8192 passing frames make writes of 4096, 4096
    // and 0.
    const cMdfWriterFrames frames = batch.view();
    if (!cMdfFrameWriter_write(writer, &frames)) return false;
    // Set only on success. It counts messages dropped for lack of a usable time, before channel,
    // identifier or time window are looked at.
    if (withoutTime) {
      *withoutTime = 0;
      for (const Source& source : sources) *withoutTime += source.withoutTime;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return cReason_set(cReasonCode_memory, "out of memory");
  }
}
