// CAN data frames decoded straight into columns (cMdfCanFrameColumns), as
// the DataFrame export decodes plain groups, against the messages the
// group's walker gives. Input: the file, opened as fuzz_mdf_open opens it;
// the runs the columns are decoded in get few rows and little payload room,
// varying with the input's size, so that every way a run stops is taken.
//
// Invariants: for every group the decoder takes, its rows are the group's
// messages, field for field and byte for byte, and it ends within as many
// rows as the group has bytes.

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "message_walk.h"
#include "velquin/cMdfCanFrameColumns.h"
#include "velquin/cMdfSource.h"

namespace {

struct Columns {
  std::vector<double> timestamp;
  std::vector<uint8_t> busChannel, ide, dlc, dataLength, dir, edl, esi, brs, payload;
  std::vector<uint32_t> id;
  std::vector<uint64_t> payloadEnds;

  void resize(size_t rows, size_t payloadBytes) {
    timestamp.resize(rows);
    for (auto* column : {&busChannel, &ide, &dlc, &dataLength, &dir, &edl, &esi, &brs}) {
      column->resize(rows);
    }
    id.resize(rows);
    payloadEnds.resize(rows);
    payload.resize(payloadBytes);
  }
};

// The rows of one group, as the digests of the messages they stand for.
std::vector<uint64_t> decodedRows(cMdfBlock_DG_t* group, size_t runRows, size_t payloadRoom,
                                  size_t rowLimit) {
  std::vector<uint64_t> rows;
  const auto decoder = cMdfCanFrameColumns::open(group);
  if (!decoder) return rows;
  Columns columns;
  bool failed = false;
  uint64_t payloadStart = 0;
  while (decoder->more(&failed)) {
    if (rows.size() >= rowLimit) fuzz::fail("the columns do not end");
    columns.resize(runRows, payloadRoom);
    cMdfCanFrameColumnsRun run;
    run.rows = runRows;
    run.timestamp = columns.timestamp.data();
    run.busChannel = columns.busChannel.data();
    run.id = columns.id.data();
    run.ide = columns.ide.data();
    run.dlc = columns.dlc.data();
    run.dataLength = columns.dataLength.data();
    run.dir = columns.dir.data();
    run.edl = columns.edl.data();
    run.esi = columns.esi.data();
    run.brs = columns.brs.data();
    run.payload = columns.payload.data();
    run.payloadRoom = payloadRoom;
    run.payloadEnds = columns.payloadEnds.data();
    run.payloadStart = payloadStart;
    size_t payloadBytes = 0;
    const size_t count = decoder->decode(run, &payloadBytes);
    if (count == 0 || count > runRows || payloadBytes > payloadRoom) fuzz::fail("a run overflows");
    uint64_t begin = payloadStart;
    for (size_t row = 0; row < count; ++row) {
      cBusMsg_s message;
      std::memset(&message, 0, sizeof message);
      cCanMsg& can = message.can;
      can.timestamp = columns.timestamp[row];
      can.busChannel = columns.busChannel[row];
      can.id = columns.id[row];
      can.ide = columns.ide[row] != 0;
      can.dlc = columns.dlc[row];
      can.dataLength = columns.dataLength[row];
      can.dir = columns.dir[row] != 0;
      can.edl = columns.edl[row] != 0;
      can.esi = columns.esi[row] != 0;
      can.brs = columns.brs[row] != 0;
      const uint64_t end = columns.payloadEnds[row];
      if (end < begin || end - begin != can.dataLength || end - payloadStart > payloadBytes) {
        fuzz::fail("a row's payload does not match its length");
      }
      std::memcpy(can.dataBytes, columns.payload.data() + (begin - payloadStart), end - begin);
      can.data = can.dataBytes;
      begin = end;
      rows.push_back(fuzz::messageDigest(cMdfRecord_type_CAN_DataFrame, message));
    }
    payloadStart += payloadBytes;
  }
  if (failed) fuzz::fail("memory ran out");
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSource input(data, size);
  if (!input.stream()) return 0;
  cMdfSource source(fuzz::sourceLimitsFor(size));
  if (!source.open(input.stream(), false)) return 0;
  const size_t runRows = 1 + size % 5;
  const size_t payloadRoom = cMdfCanFrameColumns::kMaxRowPayload + size % 150;
  for (cMdfBlock_DG_t* group : source.dataGroups()) {
    if (!cMdfCanFrameColumns::fits(group)) continue;
    const size_t limit = size + 1 + fuzz::inflatedBytes(group);
    if (decodedRows(group, runRows, payloadRoom, limit) != fuzz::walkGroup(group, limit)) {
      fuzz::fail("the columns differ from the group's messages");
    }
  }
  return 0;
}
