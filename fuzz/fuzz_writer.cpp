// The frame writer, fed frames the input describes, read back by the reader.
// Frames the writer takes come back as they went in (every field the reader
// reports, in time order); a run it refuses carries a reason and leaves a
// file that still opens, with no frame the input did not hold.
//
// Input: one options byte (bit 0 compress, bit 1 a DLC column, bits 2-7 the
// block size), then frames of 12 bytes plus their payload: time step (u16,
// bit 15: a step back), kind, bus, id (u32), flags (IDE, Dir, EDL, ESI, BRS),
// DLC, length asked for (remote frames) or error type, payload length.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "velquin/cBusMsg.h"
#include "velquin/cCanMsg.h"
#include "velquin/cMdfFrameWriter.h"
#include "velquin/cMdfMessageMerge.h"
#include "velquin/cReason.h"

namespace {

constexpr int64_t kStart = 1600000000000000000;

// A memory stream that grows where it is written, at any position.
struct GrowingStream {
  cIO_s io;
  std::vector<uint8_t> bytes;
  int64_t position = 0;

  static GrowingStream* of(const cIO_s* s) {
    return reinterpret_cast<GrowingStream*>(const_cast<cIO_s*>(s));
  }
  static int64_t write(cIO_s* s, const void* data, uint64_t length) {
    GrowingStream* self = of(s);
    if (self->bytes.size() < self->position + length) self->bytes.resize(self->position + length);
    std::memcpy(self->bytes.data() + self->position, data, length);
    self->position += static_cast<int64_t>(length);
    return static_cast<int64_t>(length);
  }
  static int64_t tell(const cIO_s* s) { return of(s)->position; }
  static int64_t seek(cIO_s* s, int64_t offset, cIO_seekDirection_t origin) {
    GrowingStream* self = of(s);
    const int64_t base = origin == cIO_seekDirection_start ? 0
                         : origin == cIO_seekDirection_current
                             ? self->position
                             : static_cast<int64_t>(self->bytes.size());
    if (base + offset < 0) return -1;
    return self->position = base + offset;
  }
  static constexpr cIO_vtable_t kTable = {nullptr, write, tell, seek, nullptr};
  GrowingStream() : io{&kTable} {}
};

// time ns, kind, bus, id, ide, dir, edl, esi, brs, dlc, length, payload, error type
using Frame = std::tuple<int64_t, int, int, uint32_t, bool, bool, bool, bool, bool, int, int,
                         std::vector<uint8_t>, int>;

uint8_t dlcOf(size_t length) {
  uint8_t dlc = 0;
  while (dlc < 15 && cCanMsg_dlcToNob(dlc) < length) ++dlc;
  return dlc;
}

struct Columns {
  std::vector<int64_t> time;
  std::vector<uint8_t> kind, bus, ide, dir, edl, esi, brs, dlc, length, errorType;
  std::vector<uint32_t> id;
  std::vector<int32_t> offsets{0};
  std::vector<uint8_t> payload;
  std::vector<Frame> expected;  // what the reader is to give for each frame

  cMdfWriterFrames view(bool withDlc) const {
    cMdfWriterFrames f{};
    f.rows = time.size();
    f.timestampNs = time.data();
    f.kind = kind.data();
    f.busChannel = bus.data();
    f.id = id.data();
    f.ide = ide.data();
    f.dir = dir.data();
    f.edl = edl.data();
    f.esi = esi.data();
    f.brs = brs.data();
    f.dlc = withDlc ? dlc.data() : nullptr;
    f.dataLength = length.data();
    f.errorType = errorType.data();
    f.payloadOffsets = offsets.data();
    f.payload = payload.data();
    return f;
  }
};

void addFrame(fuzz::InputSplitter& in, int64_t* time, bool withDlc, Columns* c) {
  const uint16_t step = static_cast<uint16_t>(in.takeByte() | in.takeByte() << 8);
  *time += (step & 0x8000) ? -static_cast<int64_t>(step & 0x7fff) : step * 997;
  const uint8_t kind = in.takeByte() % 6;  // 0 and 5 are no kind the writer takes
  const uint8_t bus = in.takeByte();
  uint32_t id = 0;
  for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(in.takeByte()) << (8 * i);
  const uint8_t flags = in.takeByte();
  const uint8_t dlc = in.takeByte();
  const uint8_t asked = in.takeByte();
  const size_t size = in.takeByte() % 70;
  std::vector<uint8_t> data;
  for (size_t i = 0; i < size; ++i) data.push_back(in.takeByte());
  const bool remote = kind == 2, error = kind == 3, lin = kind == 4;
  if (remote || error) data.clear();
  c->time.push_back(*time);
  c->kind.push_back(kind);
  c->bus.push_back(bus);
  c->id.push_back(id);
  const bool ide = flags & 1, dir = flags & 2, edl = flags & 4, esi = flags & 8, brs = flags & 16;
  c->ide.push_back(ide);
  c->dir.push_back(dir);
  c->edl.push_back(edl);
  c->esi.push_back(esi);
  c->brs.push_back(brs);
  c->dlc.push_back(dlc);
  const uint8_t length = remote ? asked : static_cast<uint8_t>(data.size());
  c->length.push_back(length);
  c->errorType.push_back(asked);
  c->payload.insert(c->payload.end(), data.begin(), data.end());
  c->offsets.push_back(static_cast<int32_t>(c->payload.size()));
  const int code = withDlc ? dlc & 15 : length > 8 ? dlcOf(length) : length;
  const int errorType = asked >= 1 && asked <= 5 ? asked : 0;
  if (error) {
    // The identifier an error frame keeps is no field the reader reports.
    c->expected.emplace_back(*time, kind, bus, 0, false, false, false, false, false, 0, 0, data,
                             errorType);
  } else if (lin) {
    c->expected.emplace_back(*time, kind, bus, id & 0xff, false, dir, false, false, false, 0,
                             length, data, 0);
  } else if (remote) {
    // No CAN FD flags (CAN FD has no remote frames); the reader reports at
    // most 64 bytes asked for.
    c->expected.emplace_back(*time, kind, bus, id & 0x1fffffff, ide, dir, false, false, false, code,
                             std::min<int>(length, 64), data, 0);
  } else {
    c->expected.emplace_back(*time, kind, bus, id & 0x1fffffff, ide, dir, edl, esi, brs, code,
                             length, data, 0);
  }
}

Frame readFrame(const cBusMsg_s& m, cMdfRecord_type type) {
  const int64_t time = kStart + llround(m.can.timestamp * 1e9);
  if (type == cMdfRecord_type_CAN_ErrorFrame) {
    return Frame{time,
                 type,
                 m.canError.busChannel,
                 0,
                 false,
                 false,
                 false,
                 false,
                 false,
                 0,
                 0,
                 {},
                 static_cast<int>(m.canError.errorType)};
  }
  if (type == cMdfRecord_type_LIN_Frame) {
    const cLinMsg& lin = m.lin;
    if (lin.receivedDataByteCount != lin.dataLength) fuzz::fail("LIN bytes received differ");
    return Frame{time,
                 type,
                 lin.busChannel,
                 lin.id,
                 false,
                 lin.dir,
                 false,
                 false,
                 false,
                 0,
                 static_cast<int>(lin.dataLength),
                 std::vector<uint8_t>(lin.dataBytes, lin.dataBytes + lin.dataLength),
                 0};
  }
  const cCanMsg& can = m.can;
  const bool remote = type == cMdfRecord_type_CAN_RemoteFrame;
  return Frame{time,
               type,
               can.busChannel,
               can.id,
               can.ide,
               can.dir,
               can.edl,
               can.esi,
               can.brs,
               can.dlc,
               static_cast<int>(can.dataLength),
               remote ? std::vector<uint8_t>()
                      : std::vector<uint8_t>(can.dataBytes, can.dataBytes + can.dataLength),
               0};
}

std::vector<Frame> readBack(const std::vector<uint8_t>& bytes) {
  std::vector<Frame> frames;
  fuzz::StreamPtr stream = fuzz::memoryStream(bytes.data(), bytes.size());
  fuzz::FilePtr file(cMdf_open(stream.get()));
  if (!file) fuzz::fail("a written file does not open");
  const uint32_t every = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4;
  cMdfMessageMerge* merge =
      cMdfMessageMerge_ctor(file.get(), every, cMdfMessageMerge_sortOutOfOrder);
  if (!merge) fuzz::fail("no merge");
  cMdfRecord_type type;
  for (const cBusMsg_s* m; (m = cMdfMessageMerge_next(merge, &type));) {
    frames.push_back(readFrame(*m, type));
    if (frames.size() > 1 && std::get<0>(frames.back()) < std::get<0>(frames[frames.size() - 2])) {
      fuzz::fail("read back out of time order");
    }
  }
  cMdfMessageMerge_dtor(merge);
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t options = in.takeByte();
  const bool withDlc = options & 2;
  cMdfWriterOptions writerOptions{};
  writerOptions.startTimeNs = kStart;
  writerOptions.compress = options & 1;
  writerOptions.blockBytes = 1 + (options >> 2) * 37;
  Columns columns;
  int64_t time = kStart;
  while (in.size() >= 12) addFrame(in, &time, withDlc, &columns);

  GrowingStream stream;
  cMdfFrameWriter* writer = cMdfFrameWriter_open(&stream.io, &writerOptions);
  if (!writer) fuzz::fail("the writer does not open");
  const cMdfWriterFrames frames = columns.view(withDlc);
  const bool written = cMdfFrameWriter_write(writer, &frames) && cMdfFrameWriter_finish(writer);
  if (!written && cReason_getCode() == cReasonCode_none) fuzz::fail("refused without a reason");
  cMdfFrameWriter_close(writer);

  std::vector<Frame> got = readBack(stream.bytes);
  std::vector<Frame> expected = columns.expected;
  std::sort(got.begin(), got.end());
  if (written) {
    std::sort(expected.begin(), expected.end());
    if (got != expected) fuzz::fail("frames read back differ from those written");
  } else {
    for (const Frame& frame : got) {
      if (std::find(expected.begin(), expected.end(), frame) == expected.end()) {
        fuzz::fail("a refused run left a frame it did not hold");
      }
    }
  }
  return 0;
}
