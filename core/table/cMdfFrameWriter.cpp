// Frames as columns, laid out in records of the bus-logging layout the
// reader decodes in whole pieces, through the streaming writer.

#include "velquin/cMdfFrameWriter.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "velquin/cCanMsg.h"
#include "velquin/cMdfRecord_type.h"
#include "velquin/cReason.h"

namespace {

// Which column of the frames a field takes its value from.
enum class Column : uint8_t {
  bus,
  id,
  ide,
  dlc,
  dir,
  edl,
  brs,
  esi,
  dataLength,
  errorType,
  received,
  // Stays last: writeRow sizes its array of values by it, and packFields indexes that array by the
  // other enumerators.
  count
};

// Where one value sits in a record. packFields turns the offsets into a shift and groupFor
// declares the same offsets as a channel, so a change here moves the stored bits and their
// description together.
struct Field {
  const char* name;  // behind "<Kind>."
  Column column;
  uint8_t byteOffset;  // 8 .. 15: every field lies in the word behind the time stamp
  uint8_t bitOffset;
  uint8_t bitCount;
};

constexpr uint32_t kTimeBytes = 8;
constexpr uint32_t kClassicPayload = 8;
constexpr uint32_t kLongestPayload = cCanMsg_maxDataLength;

using C = Column;

// The identifier and flags share bytes, the payload follows the data length.
constexpr Field kCanData[] = {
    {"BusChannel", C::bus, 8, 0, 8},
    {"ID", C::id, 9, 0, 29},
    {"IDE", C::ide, 12, 7, 1},
    {"DLC", C::dlc, 13, 0, 4},
    {"Dir", C::dir, 13, 4, 1},
    {"EDL", C::edl, 13, 5, 1},
    {"BRS", C::brs, 13, 6, 1},
    {"ESI", C::esi, 13, 7, 1},
    {"DataLength", C::dataLength, 14, 0, 8},
};
// The shared fields keep the positions they have in kCanData.
constexpr Field kCanRemote[] = {
    {"BusChannel", C::bus, 8, 0, 8}, {"ID", C::id, 9, 0, 29},
    {"IDE", C::ide, 12, 7, 1},       {"DLC", C::dlc, 13, 0, 4},
    {"Dir", C::dir, 13, 4, 1},       {"DataLength", C::dataLength, 14, 0, 8},
};
// The identifier of the frame an error hit, when there is one.
constexpr Field kCanError[] = {
    {"BusChannel", C::bus, 8, 0, 8}, {"ErrorType", C::errorType, 9, 0, 8},
    {"ID", C::id, 10, 0, 29},        {"IDE", C::ide, 13, 7, 1},
    {"Dir", C::dir, 14, 0, 1},
};
// Byte 10 holds two fields: Dir in bit 0 and the received count in bits 4 to 7.
constexpr Field kLin[] = {
    {"BusChannel", C::bus, 8, 0, 8},
    {"ID", C::id, 9, 0, 8},
    {"Dir", C::dir, 10, 0, 1},
    {"ReceivedDataByteCount", C::received, 10, 4, 4},
    {"DataLength", C::dataLength, 11, 0, 8},
};

// One record shape. writeRow fills records by it, and groupFor describes it to the underlying
// writer.
struct Layout {
  const char* kindName;
  uint8_t kind;  // cMdfRecord_type
  bool lin;
  const Field* fields;
  size_t fieldCount;
  uint32_t payloadOffset;  // 0: no DataBytes
  uint32_t payloadBytes;
  uint32_t recordBytes;
  uint32_t maxPayload;  // the most a frame of the kind may carry
};

// The two CAN data layouts differ only in payload room, 8 bytes or kLongestPayload. The short one
// therefore takes 15 + 8 = 23 bytes a record.
constexpr Layout kLayouts[] = {
    {"CAN_DataFrame", cMdfRecord_type_CAN_DataFrame, false, kCanData, std::size(kCanData), 15,
     kClassicPayload, 15 + kClassicPayload, kLongestPayload},
    {"CAN_DataFrame", cMdfRecord_type_CAN_DataFrame, false, kCanData, std::size(kCanData), 15,
     kLongestPayload, 15 + kLongestPayload, kLongestPayload},
    {"CAN_RemoteFrame", cMdfRecord_type_CAN_RemoteFrame, false, kCanRemote, std::size(kCanRemote),
     0, 0, 15, 0},
    {"CAN_ErrorFrame", cMdfRecord_type_CAN_ErrorFrame, false, kCanError, std::size(kCanError), 0, 0,
     10, 0},
    {"LIN_Frame", cMdfRecord_type_LIN_Frame, true, kLin, std::size(kLin), 12, 8, 20, 8},
};

// CAN data frames of more than 8 bytes (`wide`) have a layout of their own.
const Layout* layoutOf(uint8_t kind, bool wide) {
  for (const Layout& layout : kLayouts) {
    if (layout.kind != kind) continue;
    // Width only matters for CAN data frames. A LIN frame of 9 bytes still finds its layout here
    // and is turned down by the maxPayload check in writeRow.
    if (kind != cMdfRecord_type_CAN_DataFrame || (layout.payloadBytes > kClassicPayload) == wide) {
      return &layout;
    }
  }
  return nullptr;
}

// The smallest data length code whose payload holds `length` bytes.
uint8_t dlcOf(uint8_t length) {
  // The codes are tried in rising order, so the first that is large enough is the smallest. With
  // the CAN FD lengths, 10 bytes give code 9, which stands for 12.
  for (uint8_t dlc = 0; dlc < 16; ++dlc) {
    if (cCanMsg_dlcToNob(dlc) >= length) return dlc;
  }
  return 15;
}

// A column that was not given reads as 0 for every row.
uint8_t valueOf(const uint8_t* column, size_t row) { return column ? column[row] : 0; }

// The word behind the time stamp: every field of every layout lies there.
uint64_t packFields(const Layout& layout, const uint32_t* values) {
  uint64_t word = 0;
  for (size_t i = 0; i < layout.fieldCount; ++i) {
    const Field& field = layout.fields[i];
    const uint64_t mask = (uint64_t{1} << field.bitCount) - 1;
    // DLC of a CAN data frame, at byte 13 and bit 0, is shifted by (13 - 8) * 8 = 40, and Dir
    // beside it by 44. The mask cuts a value that is too large, so it cannot spill into its
    // neighbour.
    const unsigned shift = (field.byteOffset - kTimeBytes) * 8u + field.bitOffset;
    word |= (values[static_cast<int>(field.column)] & mask) << shift;
  }
  return word;
}

}  // namespace

// The state kept between calls. Groups are made when the first frame needing them arrives, and
// time order is checked across calls, not just within one.
struct cMdfFrameWriter {
  cMdfWriter* writer = nullptr;
  int64_t startNs = 0;
  int64_t lastTime = INT64_MIN;
  uint64_t frames = 0;
  // Once set it stays set, and further rows are refused.
  bool failed = false;
  // Group + 1 by kind, payload width and bus channel; 0: none yet.
  int lookup[5][2][256] = {};

  bool fail(cReasonCode code, const char* what) {
    failed = true;
    return cReason_set(code, "%s", what);
  }

  int groupFor(const Layout& layout, uint8_t kind, bool wide, uint8_t bus) {
    // A reference, so that the assignment below fills the table. A kind of 5 or more would index
    // outside it; writeRow rejects those first.
    int& slot = lookup[kind][wide ? 1 : 0][bus];
    if (slot) return slot - 1;
    std::vector<std::string> names;
    std::vector<cMdfWriterChannel> channels;
    const std::string kindName = layout.kindName;
    for (size_t i = 0; i < layout.fieldCount; ++i) {
      const Field& field = layout.fields[i];
      names.push_back(kindName + "." + field.name);
      channels.push_back(
          {nullptr, field.byteOffset, field.bitOffset, field.bitCount, cMdfWriterChannel_unsigned});
    }
    if (layout.payloadOffset) {
      names.push_back(kindName + ".DataBytes");
      channels.push_back(
          {nullptr, layout.payloadOffset, 0, layout.payloadBytes * 8, cMdfWriterChannel_bytes});
    }
    // Pointers are taken only when all names are in place: a growing vector moves its strings,
    // which would leave earlier c_str() pointers dangling. They are valid until this function
    // returns.
    for (size_t i = 0; i < names.size(); ++i) channels[i].name = names[i].c_str();
    const std::string source = std::string(layout.lin ? "LIN" : "CAN") + std::to_string(bus);
    const cMdfWriterGroupLayout group{layout.kindName, source.c_str(),  layout.lin,
                                      channels.data(), channels.size(), layout.recordBytes};
    const int index = cMdfWriter_addGroup(writer, &group);
    if (index < 0) failed = true;
    // An index of -1 stores 0, which still reads as no group.
    slot = index + 1;
    return index;
  }

  bool writeRow(const cMdfWriterFrames& frames, size_t row);
};

bool cMdfFrameWriter::writeRow(const cMdfWriterFrames& frames, size_t row) {
  const int64_t time = frames.timestampNs[row];
  // Equal times pass. The first frame passes whatever its time, as lastTime starts at the smallest
  // value.
  if (time < lastTime) return fail(cReasonCode_malformed, "frames must come in time order");
  lastTime = time;
  const uint8_t kind = frames.kind ? frames.kind[row] : frames.singleKind;
  uint32_t length = 0;
  const uint8_t* payload = nullptr;
  if (frames.payloadOffsets) {
    // Offsets hold one entry more than there are rows. With 0, 8, 11, row 1 takes the 3 bytes from
    // 8 on.
    const int32_t from = frames.payloadOffsets[row], to = frames.payloadOffsets[row + 1];
    if (to < from) return fail(cReasonCode_malformed, "a payload ends before it starts");
    length = static_cast<uint32_t>(to - from);
    payload = frames.payload + from;
  }
  const bool wide = length > kClassicPayload;
  // The bound on kind also protects the lookup table in groupFor.
  const Layout* layout = kind < 5 ? layoutOf(kind, wide) : nullptr;
  if (!layout) return fail(cReasonCode_unsupported, "a frame of an unknown kind");
  // From here on the payload fits its slot: a short CAN data frame has at most 8 bytes, a wide one
  // at most kLongestPayload. Kinds without DataBytes allow none.
  if (length > layout->maxPayload) {
    return fail(cReasonCode_malformed, layout->lin
                                           ? "a LIN frame carries at most 8 bytes"
                                           : "a frame carries more bytes than its kind holds");
  }
  int64_t relative = 0;
  // Two 64-bit times can lie further apart than int64_t holds, for example a very late frame and a
  // negative start; signed overflow would be undefined.
  if (__builtin_sub_overflow(time, startNs, &relative)) {
    return fail(cReasonCode_malformed, "a time stamp out of range");
  }
  const uint8_t bus = valueOf(frames.busChannel, row);
  const int group = groupFor(*layout, kind, wide, bus);
  if (group < 0) return false;

  uint32_t values[static_cast<int>(Column::count)] = {};
  // Kept apart from the payload's length: a remote frame carries no payload but may still state a
  // data length.
  const uint8_t dataLength =
      frames.dataLength ? frames.dataLength[row] : static_cast<uint8_t>(length);
  values[int(C::bus)] = bus;
  values[int(C::id)] = frames.id ? frames.id[row] : 0;
  values[int(C::ide)] = valueOf(frames.ide, row);
  values[int(C::dir)] = valueOf(frames.dir, row);
  values[int(C::edl)] = valueOf(frames.edl, row);
  values[int(C::brs)] = valueOf(frames.brs, row);
  values[int(C::esi)] = valueOf(frames.esi, row);
  values[int(C::dataLength)] = dataLength;
  values[int(C::errorType)] = valueOf(frames.errorType, row);
  values[int(C::received)] = frames.received ? frames.received[row] : dataLength;
  // Up to 8 bytes the code equals the length; above that it has to be looked up.
  values[int(C::dlc)] = frames.dlc
                            ? frames.dlc[row]
                            : (dataLength > kClassicPayload ? dlcOf(dataLength) : dataLength);

  // Asked for only after the row has passed its checks, so a rejected row starts no record.
  uint8_t* record = cMdfWriter_nextRecord(writer, group);
  // Records store seconds from the start time: 1500000000 ns becomes 1.5.
  const double seconds = static_cast<double>(relative) / 1e9;
  std::memcpy(record, &seconds, sizeof seconds);
  const uint64_t word = packFields(*layout, values);
  const uint32_t fieldEnd = layout->payloadOffset ? layout->payloadOffset : layout->recordBytes;
  // Relies on a little-endian host, where the lowest byte of the word lands at byte 8. For CAN
  // data 15 - 8 = 7 bytes are copied and for LIN 12 - 8 = 4, which stops short of the payload.
  std::memcpy(record + kTimeBytes, &word, fieldEnd - kTimeBytes);
  if (layout->payloadOffset) {
    uint8_t* out = record + layout->payloadOffset;
    if (length) std::memcpy(out, payload, length);
    // A payload of 3 bytes in a slot of 8 is followed by 5 zeros, so no stale bytes reach the
    // record.
    std::memset(out + length, 0, layout->payloadBytes - length);
  }
  ++this->frames;
  return cMdfWriter_commitRecord(writer, group) || (failed = true, false);
}

extern "C" {

cMdfFrameWriter* cMdfFrameWriter_open(cIO_s* stream, const cMdfWriterOptions* options) {
  auto* frameWriter = new (std::nothrow) cMdfFrameWriter();
  if (!frameWriter) {
    cReason_set(cReasonCode_memory, "out of memory");
    return nullptr;
  }
  frameWriter->writer = cMdfWriter_open(stream, options);
  if (!frameWriter->writer) {
    delete frameWriter;
    return nullptr;
  }
  frameWriter->startNs = options->startTimeNs;
  return frameWriter;
}

bool cMdfFrameWriter_write(cMdfFrameWriter* writer, const cMdfWriterFrames* frames) {
  if (!writer || !frames) return cReason_set(cReasonCode_io, "no frames to write");
  // An empty batch succeeds before the other checks, so it needs no time stamps.
  if (!frames->rows) return true;
  if (!frames->timestampNs) return cReason_set(cReasonCode_io, "frames without time stamps");
  if (writer->failed) return cReason_set(cReasonCode_io, "the writer has failed");
  try {
    for (size_t row = 0; row < frames->rows; ++row) {
      // Stops at the first bad row; the rows before it have already been committed.
      if (!writer->writeRow(*frames, row)) return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    // The vectors and strings of groupFor can throw, and an exception must not leave through the C
    // interface.
    return writer->fail(cReasonCode_memory, "out of memory");
  }
}

bool cMdfFrameWriter_flush(cMdfFrameWriter* writer) {
  return writer ? cMdfWriter_flush(writer->writer) : cReason_set(cReasonCode_io, "no writer");
}

bool cMdfFrameWriter_finish(cMdfFrameWriter* writer) {
  return writer ? cMdfWriter_finish(writer->writer) : cReason_set(cReasonCode_io, "no writer");
}

uint64_t cMdfFrameWriter_frameCount(const cMdfFrameWriter* writer) {
  return writer ? writer->frames : 0;
}

void cMdfFrameWriter_close(cMdfFrameWriter* writer) {
  if (!writer) return;
  // The underlying writer belongs to this object and goes first, while the pointer to it still
  // exists.
  cMdfWriter_close(writer->writer);
  delete writer;
}

}  // extern "C"
