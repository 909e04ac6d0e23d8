// CAN data frames decoded straight into columns (cMdfCanFrameColumns), as
// the DataFrame export decodes plain groups, against the messages the
// group's walker gives. Input: the file, opened as fuzz_mdf_open opens it;
// the runs the columns are decoded in get few rows and little payload room,
// varying with the input's size, so that every way a run stops is taken.
//
// The decoders' shortcuts are checked against the long way as well: every
// record of every group decoded with its plan (the plain and the straight
// CAN data frames, whose field loads the columns share) and by its rules
// alone gives the same message.
//
// The merge's filter is checked against the unfiltered merge: a time range,
// channels and identifiers taken from the file's own messages keep exactly
// the messages inside them, in time order when the range bounds time (a
// group in time order is entered by a binary search over its records).
//
// Invariants: for every group the decoder takes, its rows are the group's
// messages, field for field and byte for byte, and it ends within as many
// rows as the group has bytes; a record decodes alike with and without its
// plan; a filtered merge gives the messages the filter passes.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "message_walk.h"
#include "velquin/cMdfCanFrameColumns.h"
#include "velquin/cMdfMessageMerge.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfSource.h"

namespace {

// One vector per column of the kind's table, and the payload.
struct Columns {
#define COLUMN_VECTOR(member, rule, Type, ...) std::vector<cMdfCanFrameColumnElement<Type>> member;
  VELQUIN_CAN_DATA_FRAME_FIELDS(COLUMN_VECTOR, COLUMN_VECTOR, VELQUIN_SKIP, VELQUIN_SKIP)
#undef COLUMN_VECTOR
  std::vector<uint8_t> payload;
  std::vector<uint64_t> payloadEnds;

  void resize(size_t rows, size_t payloadBytes) {
#define COLUMN_VECTOR(member, ...) member.resize(rows);
    VELQUIN_CAN_DATA_FRAME_FIELDS(COLUMN_VECTOR, COLUMN_VECTOR, VELQUIN_SKIP, VELQUIN_SKIP)
#undef COLUMN_VECTOR
    payloadEnds.resize(rows);
    payload.resize(payloadBytes);
  }
  // Points the run at row 0 of each.
  void bind(cMdfCanFrameColumnsRun* run) {
#define COLUMN_VECTOR(member, ...) run->member = member.data();
    VELQUIN_CAN_DATA_FRAME_FIELDS(COLUMN_VECTOR, COLUMN_VECTOR, VELQUIN_SKIP, VELQUIN_SKIP)
#undef COLUMN_VECTOR
    run->payload = payload.data();
    run->payloadEnds = payloadEnds.data();
  }
  // Row `row` as the message it stands for, but its payload.
  void restore(size_t row, cCanMsg* can) const {
#define COLUMN_VECTOR(member, ...) can->member = member[row];
    VELQUIN_CAN_DATA_FRAME_FIELDS(COLUMN_VECTOR, COLUMN_VECTOR, VELQUIN_SKIP, VELQUIN_SKIP)
#undef COLUMN_VECTOR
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
    columns.bind(&run);
    run.payloadRoom = payloadRoom;
    run.payloadStart = payloadStart;
    size_t payloadBytes = 0;
    const size_t count = decoder->decode(run, &payloadBytes);
    if (count == 0 || count > runRows || payloadBytes > payloadRoom) fuzz::fail("a run overflows");
    uint64_t begin = payloadStart;
    for (size_t row = 0; row < count; ++row) {
      cBusMsg_s message;
      std::memset(&message, 0, sizeof message);
      cCanMsg& can = message.can;
      columns.restore(row, &can);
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

// Every record of the group decoded with and without its plan, up to
// `recordLimit` records.
void checkPlansDecodeLikeRules(cMdfBlock_DG_t* group, size_t recordLimit) {
  cMdfBlock_DG_iteratorState state;
  if (!cMdfBlock_DG_iteratorState_init(&state, group)) return;
  size_t records = 0;
  while (const cMdfDecoderInput* input = cMdfBlock_DG_at(group, &state)) {
    if (++records > recordLimit) fuzz::fail("the records do not end");
    if (input->plan == nullptr) continue;
    cMdfDecoderInput byRules = *input;
    byRules.plan = nullptr;
    cBusMsg_s planned, ruled;
    std::memset(&planned, 0, sizeof planned);
    std::memset(&ruled, 0, sizeof ruled);
    const cMdfRecord_type type = state.decoder(input, &planned);
    if (type != state.decoder(&byRules, &ruled)) fuzz::fail("a plan changes a record's type");
    if (type != cMdfRecord_type_Invalid &&
        fuzz::messageDigest(type, planned) != fuzz::messageDigest(type, ruled)) {
      fuzz::fail("a plan changes a record's message");
    }
  }
  cMdfBlock_DG_iteratorState_drop(&state);
}

struct Merged {
  uint64_t digest;
  double time;
  uint8_t channel;
  uint32_t id;
};

std::vector<Merged> mergedMessages(const cMdfSource& source, const cMdfMessageFilter* filter,
                                   size_t limit) {
  std::vector<Merged> messages;
  const cMdfSource::Merge merge = source.merge(~uint32_t{0}, cMdfMessageMerge_sortOutOfOrder);
  if (!merge || (filter && !cMdfMessageMerge_setFilter(merge.get(), filter))) return messages;
  cMdfRecord_type type;
  for (const cBusMsg_s* m; (m = cMdfMessageMerge_next(merge.get(), &type));) {
    if (messages.size() >= limit) fuzz::fail("the merge does not end");
    Merged merged{fuzz::messageDigest(type, *m), m->can.timestamp, m->can.busChannel, m->can.id};
    if (type == cMdfRecord_type_CAN_ErrorFrame) {
      merged.channel = m->canError.busChannel;
      merged.id = m->canError.id;
    } else if (type == cMdfRecord_type_LIN_Frame) {
      merged.channel = m->lin.busChannel;
      merged.id = m->lin.id;
    }
    messages.push_back(merged);
  }
  return messages;
}

bool passes(const cMdfMessageFilter& filter, const Merged& message) {
  int64_t offset = 0;
  const bool timed = cMdfMessageFilter_offsetNs(message.time, &offset);
  if ((filter.hasStart || filter.hasEnd) && !timed) return false;
  if (filter.hasStart && offset < filter.startNs) return false;
  if (filter.hasEnd && offset >= filter.endNs) return false;
  if (filter.channels && std::find(filter.channels, filter.channels + filter.channelCount,
                                   message.channel) == filter.channels + filter.channelCount) {
    return false;
  }
  if (filter.idRanges) {
    bool inside = false;
    for (size_t at = 0; at < filter.idRangeCount; ++at) {
      inside |= filter.idRanges[2 * at] <= message.id && message.id <= filter.idRanges[2 * at + 1];
    }
    if (!inside) return false;
  }
  return true;
}

// A filter made from the messages and the input's size, against the
// unfiltered merge.
void checkFilteredMerge(const cMdfSource& source, size_t size, size_t limit) {
  const std::vector<Merged> every = mergedMessages(source, nullptr, limit);
  if (every.empty()) return;
  const Merged& first = every[size % every.size()];
  const Merged& last = every[(size / 7) % every.size()];
  cMdfMessageFilter filter{};
  int64_t offset = 0;
  if (size % 3 != 0 && cMdfMessageFilter_offsetNs(first.time, &offset)) {
    filter.hasStart = true;
    filter.startNs = offset;
  }
  if (size % 2 == 0 && cMdfMessageFilter_offsetNs(last.time, &offset)) {
    filter.hasEnd = true;
    filter.endNs = offset + static_cast<int64_t>(size % 5);
  }
  const uint8_t channels[] = {first.channel, last.channel};
  if (size % 4 == 1) {
    filter.channels = channels;
    filter.channelCount = 2;
  }
  const uint32_t ids[] = {std::min(first.id, last.id), std::max(first.id, last.id)};
  if (size % 5 == 2) {
    filter.idRanges = ids;
    filter.idRangeCount = 1;
  }
  const std::vector<Merged> kept = mergedMessages(source, &filter, limit);
  std::vector<uint64_t> got, expected;
  for (const Merged& message : kept) {
    if (!passes(filter, message)) fuzz::fail("the filter keeps a message outside it");
    got.push_back(message.digest);
  }
  for (const Merged& message : every) {
    if (passes(filter, message)) expected.push_back(message.digest);
  }
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  if (got != expected) fuzz::fail("the filtered merge differs from the merge it filters");
  if (filter.hasStart || filter.hasEnd) {
    for (size_t at = 1; at < kept.size(); ++at) {
      if (kept[at].time < kept[at - 1].time) fuzz::fail("a filtered merge goes back in time");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSource input(data, size);
  if (!input.stream()) return 0;
  cMdfSource source(fuzz::sourceLimitsFor(size));
  if (!source.open(input.stream(), false)) return 0;
  const size_t runRows = 1 + size % 5;
  const size_t payloadRoom = cMdfCanFrameColumns::kMaxRowPayload + size % 150;
  size_t fileLimit = size + 1;
  for (cMdfBlock_DG_t* group : source.dataGroups()) {
    const size_t limit = size + 1 + fuzz::inflatedBytes(group);
    fileLimit += fuzz::inflatedBytes(group);
    checkPlansDecodeLikeRules(group, limit);
    if (!cMdfCanFrameColumns::fits(group)) continue;
    if (decodedRows(group, runRows, payloadRoom, limit) != fuzz::walkGroup(group, limit)) {
      fuzz::fail("the columns differ from the group's messages");
    }
  }
  checkFilteredMerge(source, size, fileLimit);
  return 0;
}
