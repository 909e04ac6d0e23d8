#include "velquin/cMdfCanFrameLog.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "velquin/cMdfBusMsgContainer.h"
#include "velquin/cMdfCanFrameColumns.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfTimeOrder.h"

namespace {

// Loggers that keep the IDE flag in the identifier set bit 31.
constexpr uint32_t kExtendedBit = 1u << 31;
constexpr uint32_t kIdentifierBits = 0x1FFFFFFF;
// Rows a straight decode hands over at a time.
constexpr size_t kRunRows = 4096;

// A frame's key: bus channel, extended flag and identifier, each in its own
// bits, so that frames of one message on one bus share it.
uint64_t keyOf(uint8_t busChannel, uint32_t id, bool ide) {
  const bool extended = ide || (id & kExtendedBit) != 0;
  return uint64_t{busChannel} << 40 | uint64_t{extended} << 32 | (id & kIdentifierBits);
}

// Where a straight decode puts a run of rows before they join the log (the
// payloads go to the log in place): one array per column of the kind's
// table, most of them written, never read.
struct RunColumns {
#define RUN_ARRAY(member, rule, Type, ...) cMdfCanFrameColumnElement<Type> member[kRunRows];
#define RUN(role, ...) VELQUIN_BY_ROLE(RUN, role, __VA_ARGS__)
#define RUN_time RUN_ARRAY
#define RUN_field RUN_ARRAY
#define RUN_payload VELQUIN_SKIP
#define RUN_hidden VELQUIN_SKIP
  VELQUIN_CAN_DATA_FRAME_FIELDS(RUN)
#undef RUN_ARRAY
  uint64_t payloadEnds[kRunRows];

  void bind(cMdfCanFrameColumnsRun* run) {
#define RUN_ARRAY(member, ...) run->member = member;
    VELQUIN_CAN_DATA_FRAME_FIELDS(RUN)
#undef RUN_ARRAY
    run->payloadEnds = payloadEnds;
  }
#undef RUN_hidden
#undef RUN_payload
#undef RUN_field
#undef RUN_time
#undef RUN
};

// A group of plain CAN data frames, decoded straight into the log.
bool decodeStraight(cMdfBlock_DG_t* group, CanFrameLog& log) {
  const std::unique_ptr<cMdfCanFrameColumns> decoder = cMdfCanFrameColumns::open(group);
  if (!decoder) return false;
  const std::unique_ptr<RunColumns> columns(new RunColumns);
  RunColumns& in = *columns;
  bool failed = false;
  while (decoder->more(&failed)) {
    cMdfCanFrameColumnsRun run;
    run.rows = kRunRows;
    in.bind(&run);
    run.payloadRoom = kRunRows * cMdfCanFrameColumns::kMaxRowPayload;
    run.payload = log.payloads.room(run.payloadRoom);
    size_t payloadBytes = 0;
    const size_t count = decoder->decode(run, &payloadBytes);
    log.payloads.added(payloadBytes);
    for (size_t row = 0; row < count; ++row)
      log.added(in.timestamp[row], in.busChannel[row], in.id[row], in.ide[row] != 0,
                in.dataLength[row]);
  }
  return !failed;
}

struct WalkerCloser {
  void operator()(cMdfBusMsgContainer* walker) const { cMdfBusMsgContainer_dtor(walker); }
};

// Any other group, message by message.
bool walk(cMdfBlock_DG_t* group, CanFrameLog& log) {
  const std::unique_ptr<cMdfBusMsgContainer, WalkerCloser> walker(cMdfBusMsgContainer_ctor(group));
  if (!walker) return false;
  for (cMdfBusMsgContainer_iter step = cMdfBusMsgContainer_begin(walker.get()); step.message;
       cMdfBusMsgContainer_next(&step)) {
    if (step.type != cMdfRecord_type_CAN_DataFrame || step.message->can.remote) continue;
    const cCanMsg& frame = step.message->can;
    const size_t length = std::min<size_t>(frame.dataLength, sizeof frame.dataBytes);
    // The whole payload array: a copy of a fixed size is a few vector moves.
    std::memcpy(log.payloads.room(sizeof frame.dataBytes), frame.dataBytes, sizeof frame.dataBytes);
    log.payloads.added(length);
    log.added(frame.timestamp, frame.busChannel, frame.id, frame.ide, length);
  }
  return true;
}

}  // namespace

void KeyNumbers::grow() {
  ++m_bits;
  m_slots.assign(size_t{1} << m_bits, Slot{0, kFree});
  std::vector<uint64_t> keys;
  keys.swap(m_keys);
  for (uint64_t key : keys) numberOf(key);
}

void CanFrameLog::added(double seconds, uint8_t busChannel, uint32_t id, bool ide, size_t length) {
  const uint32_t number = numbers.numberOf(keyOf(busChannel, id, ide));
  if (number == tallies.size()) tallies.emplace_back();
  KeyTally& tally = tallies[number];
  if (tally.count++ && !(seconds >= tally.lastSeconds)) tally.inOrder = false;
  tally.lastSeconds = seconds;
  if (rows.size() && !(seconds >= rows.data()[rows.size() - 1].seconds)) inOrder = false;
  *rows.extend(1) = Row{seconds, number, static_cast<uint8_t>(length)};
  longest = std::max(longest, length);
}

bool collectCanFrames(const std::vector<cMdfBlock_DG_t*>& groups, CanFrameLog& log) {
  try {
    for (cMdfBlock_DG_t* group : groups) {
      if (!cMdfBlock_DG_holdsRecordTypes(group, 1u << cMdfRecord_type_CAN_DataFrame)) continue;
      log.runStarts.push_back(log.rows.size());
      const bool complete =
          cMdfCanFrameColumns::fits(group) ? decodeStraight(group, log) : walk(group, log);
      if (!complete) return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::vector<uint64_t> timeRanks(const CanFrameLog& log) {
  std::vector<uint64_t> ranks;
  if (log.inOrder) return ranks;
  const CanFrameLog::Row* rows = log.rows.data();
  const std::vector<size_t> order = velquin::table::timeOrder(
      log.rows.size(), log.runStarts, [rows](size_t row) { return rows[row].seconds; });
  if (order.empty()) return ranks;
  ranks.resize(order.size());
  for (size_t at = 0; at < order.size(); ++at) ranks[order[at]] = at;
  return ranks;
}
