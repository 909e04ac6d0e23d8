// The streaming writer: what it writes the reader reads back frame for frame,
// whatever the kinds, buses, payload widths, block sizes and compression; a
// file cut off anywhere before the writer finished still reads up to its
// last complete block; bad frames are refused with a reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "velquin/cIO.h"
#include "velquin/cIO_memoryView.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfFrameWriter.h"
#include "velquin/cMdfMessageMerge.h"
#include "velquin/cReason.h"

namespace {

// Frames are made as plain values, turned into columns, passed through the writer, read back
// through the message merge and compared as tuples. Frame is what goes in, Read is what should
// come out, and expectedRead bridges the two by blanking the fields a kind does not carry. Columns
// owns the arrays and lends the writer pointers into them. The round trip, header and refusal
// tests write files in the temporary directory, while the tests for a stopped writer and a full
// disk write to RecordingStream, which keeps each write in memory. Every file starts at kStart, so
// times read back are offsets from it.
constexpr int64_t kStart = 1700000000123456789;
// One bit per record type, at the position of its enum value. readBack passes the mask to the
// merge, so a kind added to mixedFrames needs its bit here too.
constexpr uint32_t kEveryKind =
    1u << cMdfRecord_type_CAN_DataFrame | 1u << cMdfRecord_type_CAN_RemoteFrame |
    1u << cMdfRecord_type_CAN_ErrorFrame | 1u << cMdfRecord_type_LIN_Frame;

// kind is a cMdfRecord_type number. dataLength counts for remote frames alone, which have no
// payload; for the other kinds Columns takes the length from the payload.
struct Frame {
  int64_t timeNs;
  uint8_t kind;
  uint8_t bus;
  uint32_t id;
  bool ide, dir, edl, brs, esi;
  std::vector<uint8_t> payload;
  uint8_t dataLength;  // remote frames: the length asked for
};

// The frames as the writer takes them: one column per field.
struct Columns {
  std::vector<int64_t> time;
  std::vector<uint8_t> kind, bus, ide, dir, edl, brs, esi, dataLength;
  std::vector<uint32_t> id;
  // Starts with 0 and gains one entry per frame, so it is one longer than the other columns: frame
  // i owns the payload bytes from offsets[i] up to offsets[i + 1]. Payloads of 8, 64 and 12 bytes
  // give 0, 8, 72, 84.
  std::vector<int32_t> offsets{0};
  std::vector<uint8_t> payload;

  explicit Columns(const std::vector<Frame>& frames) {
    for (const Frame& f : frames) {
      time.push_back(f.timeNs);
      kind.push_back(f.kind);
      bus.push_back(f.bus);
      id.push_back(f.id);
      ide.push_back(f.ide);
      dir.push_back(f.dir);
      edl.push_back(f.edl);
      brs.push_back(f.brs);
      esi.push_back(f.esi);
      dataLength.push_back(f.kind == cMdfRecord_type_CAN_RemoteFrame
                               ? f.dataLength
                               : static_cast<uint8_t>(f.payload.size()));
      payload.insert(payload.end(), f.payload.begin(), f.payload.end());
      offsets.push_back(static_cast<int32_t>(payload.size()));
    }
  }
  // Lends pointers into the columns without copying, so the Columns object must outlive the view
  // and stay unchanged. from + count must not exceed the number of frames.
  cMdfWriterFrames view(size_t from, size_t count) const {
    cMdfWriterFrames frames{};
    frames.rows = count;
    frames.timestampNs = time.data() + from;
    frames.kind = kind.data() + from;
    frames.busChannel = bus.data() + from;
    frames.id = id.data() + from;
    frames.ide = ide.data() + from;
    frames.dir = dir.data() + from;
    frames.edl = edl.data() + from;
    frames.brs = brs.data() + from;
    frames.esi = esi.data() + from;
    frames.dataLength = dataLength.data() + from;
    // Moved on by `from` like the other columns, while payload below is not: the offsets count
    // from the start of the whole payload, so a view starting at frame 13 still finds its bytes.
    frames.payloadOffsets = offsets.data() + from;
    frames.payload = payload.data();
    return frames;
  }
};

// The pattern depends on both seed and position, modulo 256, so a shifted or swapped payload shows
// up in the compare. Seed 1 gives 31, 38, 45 and so on.
std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return bytes;
}

// Every kind on two buses, classic and long CAN FD payloads mixed on one bus.
std::vector<Frame> mixedFrames(size_t count) {
  std::vector<Frame> frames;
  for (size_t i = 0; i < count; ++i) {
    // The step is not a whole number of microseconds, so a time that lost its nanoseconds on the
    // way would not compare equal. Times rise strictly, which also makes each frame unique.
    const int64_t t = kStart + 1000 + static_cast<int64_t>(i) * 250001;
    // Seven shapes against two buses: as 7 is odd, a shape that uses this bus alternates between
    // them, the first on bus 1 for i = 0 and on bus 2 for i = 7.
    const uint8_t bus = static_cast<uint8_t>(1 + i % 2);
    switch (i % 7) {
      case 0:
        frames.push_back({t, 1, bus, 0x123, false, false, false, false, false, bytesOf(8, i), 0});
        break;
      case 1:
        frames.push_back({t, 1, bus, 0x1abcdef0, true, true, true, true, false, bytesOf(64, i), 0});
        break;
      case 2:
        frames.push_back({t, 1, 1, 0x7ff, false, false, true, false, true, bytesOf(12, i), 0});
        break;
      case 3:
        frames.push_back({t, 2, bus, 0x456, false, true, false, false, false, {}, 4});
        break;
      case 4:
        frames.push_back({t, 3, bus, 0, false, false, false, false, false, {}, 0});
        break;
      case 5:
        // The length i % 9 runs from 0 to 8, so empty payloads occur as well: i = 5 gives 5 bytes,
        // i = 12 gives 3 and i = 54 none.
        frames.push_back(
            {t, 4, bus, 0x21, false, i % 3 == 0, false, false, false, bytesOf(i % 9, i), 0});
        break;
      default:
        frames.push_back({t, 1, 3, 0x10, false, false, false, false, false, bytesOf(i % 9, i), 0});
    }
  }
  return frames;
}

// The name keeps the tests' files apart; two tests using the same name would write to the same
// file.
std::string tempPath(const char* name) {
  return testing::TempDir() + "velquin_writer_" + name + ".mf4";
}

// Binary mode and the stream buffer iterator keep each byte as it is, with no newline translation
// and no skipped white space. A file that can't be opened gives an empty vector.
std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes the frames in runs of `run`; finishes unless told not to.
bool writeFrames(const std::string& path, const std::vector<Frame>& frames,
                 cMdfWriterOptions options, size_t run, bool finish = true) {
  cIO_s* stream = cIO_file_open(path.c_str(), cIO_file_modeWrite);
  if (!stream) return false;
  cMdfFrameWriter* writer = cMdfFrameWriter_open(stream, &options);
  bool ok = writer != nullptr;
  const Columns columns(frames);
  // run must be at least 1, or the loop would not advance. The last run may be shorter: 700 frames
  // in runs of 13 make 53 full calls and one of 11.
  for (size_t from = 0; ok && from < frames.size(); from += run) {
    const size_t count = std::min(run, frames.size() - from);
    const cMdfWriterFrames view = columns.view(from, count);
    ok = cMdfFrameWriter_write(writer, &view);
  }
  // The order matters: finish needs the open writer, and the writer must be closed before the
  // stream it writes to. Both closes happen after a failed write too, and callers read the reason
  // text only after them.
  if (ok && finish) ok = cMdfFrameWriter_finish(writer);
  cMdfFrameWriter_close(writer);
  cIO_close(stream);
  return ok;
}

// What the reader makes of a frame, in the writer's terms.
using Read = std::tuple<int64_t, int, int, uint32_t, bool, bool, bool, bool, bool,
                        std::vector<uint8_t>, int>;

// Has to mirror the blanks readBack fills in: an error frame keeps only its time and bus, and a
// LIN frame has no ide, edl, brs or esi. Without that, a flag set in the input but not carried by
// its kind would count as a difference.
Read expectedRead(const Frame& f) {
  const bool can =
      f.kind == cMdfRecord_type_CAN_DataFrame || f.kind == cMdfRecord_type_CAN_RemoteFrame;
  const bool error = f.kind == cMdfRecord_type_CAN_ErrorFrame;
  return Read{f.timeNs - kStart,
              f.kind,
              f.bus,
              error ? 0 : f.id,
              can && f.ide,
              !error && f.dir,
              can && f.edl,
              can && f.brs,
              can && f.esi,
              f.payload,
              f.kind == cMdfRecord_type_CAN_RemoteFrame ? f.dataLength : int(f.payload.size())};
}

// Gives an empty vector both when the file doesn't open and when it holds no frames, so a test
// that must tell these apart opens the file itself. The stream stays open for the caller to close.
std::vector<Read> readBack(cIO_s* stream) {
  std::vector<Read> out;
  cMdf* file = cMdf_open(stream);
  if (!file) return out;
  cMdfMessageMerge* merge =
      cMdfMessageMerge_ctor(file, kEveryKind, cMdfMessageMerge_sortOutOfOrder);
  cMdfRecord_type type;
  for (const cBusMsg_s* m; merge && (m = cMdfMessageMerge_next(merge, &type));) {
    // Read through the CAN member before the kind is looked at, which relies on the message kinds
    // keeping their timestamp in the same place. Seconds in a double rarely hit a nanosecond
    // exactly, so the product is rounded, not cut off.
    const int64_t ns = llround(m->can.timestamp * 1e9);
    if (type == cMdfRecord_type_LIN_Frame) {
      const cLinMsg& lin = m->lin;
      out.emplace_back(ns, type, lin.busChannel, lin.id, false, lin.dir, false, false, false,
                       std::vector<uint8_t>(lin.dataBytes, lin.dataBytes + lin.dataLength),
                       int(lin.receivedDataByteCount));
    } else if (type == cMdfRecord_type_CAN_ErrorFrame) {
      out.emplace_back(ns, type, m->canError.busChannel, 0, false, false, false, false, false,
                       std::vector<uint8_t>(), 0);
    } else {
      const cCanMsg& can = m->can;
      // A remote frame's dataLength is the length asked for, with no bytes behind it, so its
      // payload is left empty while the length is still compared.
      const bool remote = type == cMdfRecord_type_CAN_RemoteFrame;
      out.emplace_back(ns, type, can.busChannel, can.id, can.ide, can.dir, can.edl, can.brs,
                       can.esi,
                       remote ? std::vector<uint8_t>()
                              : std::vector<uint8_t>(can.dataBytes, can.dataBytes + can.dataLength),
                       int(can.dataLength));
    }
  }
  cMdfMessageMerge_dtor(merge);
  cMdf_close(file);
  return out;
}

std::vector<Read> readFile(const std::string& path) {
  cIO_s* stream = cIO_file_open(path.c_str(), cIO_file_modeRead);
  std::vector<Read> out = readBack(stream);
  cIO_close(stream);
  return out;
}

// Keeps the order of the input. That equals the reader's order by time only as long as the frames
// were made with rising times.
std::vector<Read> expectedOf(const std::vector<Frame>& frames) {
  std::vector<Read> out;
  for (const Frame& f : frames) out.push_back(expectedRead(f));
  return out;
}

// name serves both as file name and as test name suffix, so it must be unique and hold only
// letters, digits and underscores. run is the number of frames per write call.
struct Case {
  const char* name;
  bool compress;
  uint64_t blockBytes;
  size_t run;
};

class WriterRoundTrip : public testing::TestWithParam<Case> {};

TEST_P(WriterRoundTrip, ReadsBackEveryFrame) {
  const Case c = GetParam();
  const std::vector<Frame> frames = mixedFrames(700);
  const std::string path = tempPath(c.name);
  cMdfWriterOptions options{};
  options.startTimeNs = kStart;
  options.compress = c.compress;
  options.blockBytes = c.blockBytes;
  ASSERT_TRUE(writeFrames(path, frames, options, c.run)) << cReason_getText();
  EXPECT_EQ(readFile(path), expectedOf(frames));
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WriterRoundTrip,
    testing::Values(Case{"one_block", false, 0, 700}, Case{"many_blocks", false, 100, 13},
                    Case{"deflated", true, 0, 700}, Case{"deflated_lists", true, 200, 1},
                    Case{"record_per_block", true, 1, 50}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Writer, HeaderHoldsStartTimeZoneAndComment) {
  const std::string path = tempPath("header");
  const std::string comment = "<HDcomment><TX>bench</TX></HDcomment>";
  cMdfWriterOptions options{};
  options.startTimeNs = kStart;
  options.timeZoneMinutes = 60;
  options.daylightSavingMinutes = 60;
  options.timeOffsetsValid = true;
  options.comment = comment.data();
  options.commentLength = comment.size();
  ASSERT_TRUE(writeFrames(path, mixedFrames(3), options, 3));
  cIO_s* stream = cIO_file_open(path.c_str(), cIO_file_modeRead);
  cMdf* file = cMdf_open(stream);
  ASSERT_NE(file, nullptr);
  EXPECT_DOUBLE_EQ(cMdf_getStartTime(file, true), kStart * 1e-9);
  EXPECT_DOUBLE_EQ(cMdf_getStartTime(file, false), kStart * 1e-9 + 7200);
  cMdf_close(file);
  cIO_close(stream);
  const std::vector<uint8_t> bytes = readAll(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "MDF     ");
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(comment), std::string::npos);
  std::remove(path.c_str());
}

// A stream that keeps every write, so the file as it stood after any of
// them can be made again: what a crash at that moment leaves on disk.
struct RecordingStream {
  // Must stay the first member: self() casts the cIO_s pointer the writer holds straight back to
  // the whole object.
  cIO_s io;
  std::vector<uint8_t> bytes;
  int64_t position = 0;
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> writes;
  // A disk of this many bytes: a write beyond them writes what fits.
  uint64_t capacity = UINT64_MAX;

  static RecordingStream* self(cIO_s* s) { return reinterpret_cast<RecordingStream*>(s); }
  static int64_t write(cIO_s* s, const void* data, uint64_t length) {
    RecordingStream* r = self(s);
    const auto* in = static_cast<const uint8_t*>(data);
    // Zero once position has reached the capacity, where the unsigned subtraction would otherwise
    // wrap. With capacity 2000 and position 1990, a write of 100 bytes stores 10 and returns 10,
    // and the writer has to notice the short count.
    const uint64_t room = r->capacity > uint64_t(r->position) ? r->capacity - r->position : 0;
    length = std::min<uint64_t>(length, room);
    r->writes.emplace_back(r->position, std::vector<uint8_t>(in, in + length));
    if (r->bytes.size() < r->position + length) r->bytes.resize(r->position + length);
    std::copy(in, in + length, r->bytes.begin() + r->position);
    r->position += static_cast<int64_t>(length);
    return static_cast<int64_t>(length);
  }
  static int64_t tell(const cIO_s* s) {
    return reinterpret_cast<const RecordingStream*>(s)->position;
  }
  static int64_t seek(cIO_s* s, int64_t offset, cIO_seekDirection_t origin) {
    RecordingStream* r = self(s);
    const int64_t base = origin == cIO_seekDirection_start ? 0
                         : origin == cIO_seekDirection_current
                             ? r->position
                             : static_cast<int64_t>(r->bytes.size());
    // A target before the start is refused and the position stays as it was. A target past the end
    // is allowed; the next write fills the gap with zeros.
    if (base + offset < 0) return -1;
    return r->position = base + offset;
  }
  static int close(cIO_s*) { return 0; }
  // The functions must stand in the order of the table's slots. The first slot is null because
  // this stream has no function for it; what was recorded is read through a memory view instead.
  static constexpr cIO_vtable_t kTable = {nullptr, write, tell, seek, close};

  RecordingStream() : io{&kTable} {}
  // Makes `file` what it was after write `index` (given what it was before).
  void apply(size_t index, std::vector<uint8_t>* file) const {
    // Writes must be applied from index 0 upwards without gaps, since a later write may replace
    // bytes of an earlier one.
    const auto& [at, data] = writes[index];
    if (file->size() < at + data.size()) file->resize(at + data.size());
    std::copy(data.begin(), data.end(), file->begin() + at);
  }
};

std::vector<Read> readBytes(const std::vector<uint8_t>& bytes) {
  cIO_s* view = cIO_memoryView_ctor(bytes.data(), bytes.size());
  std::vector<Read> got = readBack(view);
  cIO_close(view);
  return got;
}

// A writer stopped after any write leaves a file the reader opens once its
// head is written, with the frames of every block linked so far: never a
// wrong frame, never fewer than a moment before, and at the end all but
// those still buffered.
TEST(Writer, StoppedAfterAnyWriteLeavesAReadablePrefix) {
  for (const bool compress : {false, true}) {
    const std::vector<Frame> frames = mixedFrames(80);
    const Columns columns(frames);
    RecordingStream stream;
    cMdfWriterOptions options{};
    options.startTimeNs = kStart;
    options.compress = compress;
    options.blockBytes = 150;
    cMdfFrameWriter* writer = cMdfFrameWriter_open(&stream.io, &options);
    ASSERT_NE(writer, nullptr);
    // The number of writes made by opening alone. Before these are complete the file need not be
    // readable, so checking starts after them.
    const size_t head = stream.writes.size();
    const cMdfWriterFrames view = columns.view(0, frames.size());
    ASSERT_TRUE(cMdfFrameWriter_write(writer, &view));
    // Closed without finish, which stands for the stop. Anything close itself writes is recorded
    // and checked like the rest, and must not mark the file as finished.
    cMdfFrameWriter_close(writer);

    const std::vector<Read> all = expectedOf(frames);
    size_t before = 0;
    std::vector<uint8_t> file;
    for (size_t count = 0; count < head; ++count) stream.apply(count, &file);
    // count is the number of writes applied. If opening made 3, the first pass checks the file
    // with just those, and the pass for 4 adds writes[3].
    for (size_t count = head; count <= stream.writes.size(); ++count) {
      if (count > head) stream.apply(count - 1, &file);
      EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "UnFinMF ");
      // Opened separately because readBytes would return the same empty result for a file that
      // doesn't open as for one without frames.
      cIO_s* probe = cIO_memoryView_ctor(file.data(), file.size());
      cMdf* opened = cMdf_open(probe);
      EXPECT_NE(opened, nullptr) << "after write " << count << ": " << cReason_getText();
      cMdf_close(opened);
      cIO_close(probe);
      const std::vector<Read> got = readBytes(file);
      for (const Read& r : got) {
        ASSERT_NE(std::find(all.begin(), all.end(), r), all.end()) << "after write " << count;
      }
      EXPECT_GE(got.size(), before) << "after write " << count;
      before = got.size();
    }
    // Each of the five groups holds back less than one block (150 bytes).
    EXPECT_GT(before, all.size() - 5 * 150 / 10);
  }
}

// A disk that fills up: the writer fails with a reason, and what reached the
// disk is a file the reader opens, with none but the frames written.
TEST(Writer, FullDiskFailsWithAReasonAndLeavesAReadableFile) {
  const std::vector<Frame> frames = mixedFrames(160);
  const Columns columns(frames);
  const std::vector<Read> all = expectedOf(frames);
  size_t before = 0, failures = 0;
  // The disk grows until everything fits, and only then does the loop end. Even the smallest must
  // be enough to open the writer, as the assert below demands.
  for (uint64_t capacity = 2000;; capacity += 1997) {
    RecordingStream stream;
    stream.capacity = capacity;
    cMdfWriterOptions options{};
    options.startTimeNs = kStart;
    options.blockBytes = 150;
    cMdfFrameWriter* writer = cMdfFrameWriter_open(&stream.io, &options);
    ASSERT_NE(writer, nullptr);
    const cMdfWriterFrames view = columns.view(0, frames.size());
    const bool written = cMdfFrameWriter_write(writer, &view) && cMdfFrameWriter_finish(writer);
    // Taken before closing and reading back, so that no later call can replace the text.
    const std::string reason = cReason_getText();
    cMdfFrameWriter_close(writer);
    const std::vector<Read> got = readBytes(stream.bytes);
    if (written) {  // the disk was large enough at last
      EXPECT_EQ(got, all);
      break;
    }
    ++failures;
    EXPECT_NE(reason.find("fell short"), std::string::npos) << reason;
    for (const Read& r : got) EXPECT_NE(std::find(all.begin(), all.end(), r), all.end());
    EXPECT_GE(got.size(), before) << "a larger disk kept fewer frames: " << capacity;
    before = got.size();
  }
  // At least the disks of 2000, 3997, 5994 and 7991 bytes must be too small, and the largest that
  // failed must have kept some frames. Otherwise the test would have passed without trying a cut
  // in the data.
  EXPECT_GT(failures, 3u);
  EXPECT_GT(before, 0u);
}

TEST(Writer, RefusesBadFramesWithAReason) {
  // what is both the label of the case and a piece of text the reason must contain, so a refusal
  // on other grounds doesn't pass.
  struct Bad {
    const char* what;
    Frame frame;
  };
  const Bad cases[] = {
      {"time order", {kStart - 1, 1, 1, 1, false, false, false, false, false, {}, 0}},
      {"at most 8 bytes",
       {kStart + 5, 4, 1, 1, false, false, false, false, false, bytesOf(9, 1), 0}},
      {"more bytes", {kStart + 5, 1, 1, 1, false, false, false, false, false, bytesOf(65, 1), 0}},
      {"unknown kind", {kStart + 5, 9, 1, 1, false, false, false, false, false, {}, 0}},
  };
  for (const Bad& bad : cases) {
    const std::string path = tempPath("bad");
    // A good frame leads, giving the time order case something to come before. The other bad
    // frames come 5 ns later, so their time is in order and only the length or kind can be
    // refused.
    std::vector<Frame> frames = {{kStart, 1, 1, 1, false, false, false, false, false, {}, 0}};
    frames.push_back(bad.frame);
    cMdfWriterOptions options{};
    options.startTimeNs = kStart;
    EXPECT_FALSE(writeFrames(path, frames, options, 2)) << bad.what;
    EXPECT_NE(std::string(cReason_getText()).find(bad.what), std::string::npos)
        << cReason_getText();
    std::remove(path.c_str());
  }
}

}  // namespace
