#include "velquin/cMdfRecordAccess.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decode/bitExtract.h"
#include "decode/decodePlan.h"
#include "velquin/cDecode.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfRecordBytes.h"

namespace {

// How much of the data block a walk reads at once.
constexpr uint64_t kWindowBytes = 64 * 1024;
constexpr uint32_t kNoRecord = 0xFFFFFFFFu;
// How far ahead of a record its walk asks for bytes: about a hundred short
// records, the time memory takes to answer.
constexpr uint64_t kPrefetchBytes = 2048;

// The length of the bytes behind a record-bytes stream; its position moves.
uint64_t sizeOf(cIO_s* bytes) {
  const int64_t end = cIO_seek(bytes, 0, cIO_seekDirection_end);
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

uint64_t littleEndian(const uint8_t* bytes, uint64_t size) {
  uint64_t value = 0;
  for (uint64_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

void appendLittleEndian32(std::string* out, uint32_t value) {
  const char bytes[4] = {char(value & 0xFF), char((value >> 8) & 0xFF), char((value >> 16) & 0xFF),
                         char(value >> 24)};
  out->append(bytes, 4);
}

// Appends up to count bytes from the stream's position to out and returns
// how many arrived. The storage grows with what actually arrives, so a
// length claimed by a damaged block header cannot make it allocate more than
// the stream holds.
uint64_t appendFromStream(cIO_s* stream, uint64_t count, std::string* out) {
  uint64_t appended = 0;
  while (appended < count) {
    const uint64_t piece = std::min(count - appended, std::max(kWindowBytes, appended));
    const size_t at = out->size();
    out->resize(at + piece);
    const int64_t got = cIO_read(stream, &(*out)[at], piece);
    const uint64_t arrived = got > 0 ? static_cast<uint64_t>(got) : 0;
    out->resize(at + arrived);
    appended += arrived;
    if (arrived < piece) break;
  }
  return appended;
}

bool seekTo(cIO_s* stream, uint64_t offset) {
  return cIO_seek(stream, static_cast<int64_t>(offset), cIO_seekDirection_start) ==
         static_cast<int64_t>(offset);
}

// Reads count payload bytes at offset into out (replacing its content);
// false when fewer arrive.
bool readPayload(cIO_s* payload, uint64_t offset, uint64_t count, std::string* out) {
  out->clear();
  if (count == 0) return true;
  return seekTo(payload, offset) && appendFromStream(payload, count, out) == count;
}

// One walk's view of the data block: the bytes from the current record's
// start on, lent in place where the record bytes allow and read ahead into
// the state's window otherwise, so that every byte of the record (and of the
// VLSD records behind it) is in one piece.
class RecordReader {
 public:
  // The stream's size is looked up only when the window must be refilled,
  // which is rare.
  RecordReader(cIO_s* records, cMdfBlock_DG_iteratorState* state)
      : payload_(records), state_(state) {}

  uint64_t size() {
    prepare();
    return size_;
  }

  // Makes [from, from + count) available in one piece with recordStart.
  // The check runs for every record and stays inline; moving the piece is
  // rare and does not.
  bool ensure(uint64_t recordStart, uint64_t from, uint64_t count) {
    const uint64_t start = state_->pieceStart;
    if (recordStart >= start && from >= recordStart && from - start <= state_->pieceLength &&
        state_->pieceLength - (from - start) >= count) {
      return true;
    }
    return movePiece(recordStart, from, count);
  }

  const uint8_t* at(uint64_t offset) const { return state_->piece + (offset - state_->pieceStart); }

  // Walks go front to back: asking now for bytes some records ahead (within
  // the piece) hides the memory's latency behind the decoding of the records
  // in between, which reading in place no longer copies ahead.
  void prefetchAhead(uint64_t recordStart) const {
    const uint64_t ahead = recordStart - state_->pieceStart + kPrefetchBytes;
    if (ahead < state_->pieceLength) __builtin_prefetch(state_->piece + ahead);
  }

 private:
  __attribute__((noinline)) bool movePiece(uint64_t recordStart, uint64_t from, uint64_t count) {
    prepare();
    if (from > size_ || size_ - from < count) return false;  // beyond the payload
    const uint64_t needed = from + count - recordStart;
    uint64_t lent = 0;
    const uint8_t* view = cMdfRecordBytes_view(payload_, recordStart, &lent);
    if (view != nullptr && lent >= needed) {
      usePiece(view, recordStart, lent);
      return true;
    }
    const uint64_t wanted = std::min(std::max(needed, kWindowBytes), size_ - recordStart);
    const bool read = readPayloadUpTo(recordStart, wanted);
    const std::string& window = state_->window;
    usePiece(reinterpret_cast<const uint8_t*>(window.data()), recordStart, window.size());
    return read && window.size() >= needed;
  }

  void prepare() {
    if (prepared_) return;
    size_ = sizeOf(payload_);
    prepared_ = true;
  }

  void usePiece(const uint8_t* bytes, uint64_t start, uint64_t length) {
    state_->piece = bytes;
    state_->pieceStart = start;
    state_->pieceLength = length;
  }

  bool readPayloadUpTo(uint64_t offset, uint64_t count) {
    std::string& window = state_->window;
    window.clear();
    if (!seekTo(payload_, offset)) return false;
    appendFromStream(payload_, count, &window);
    return true;
  }

  cIO_s* payload_;
  cMdfBlock_DG_iteratorState* state_;
  bool prepared_ = false;
  uint64_t size_ = 0;
};

// The walk's stream over the signal data a channel's values are in.
cIO_s* signalDataOf(cMdfBlock_DG_iteratorState* state, const cMdfBlock_t* block) {
  for (auto& entry : state->signalData) {
    if (entry.first == block) return entry.second.get();
  }
  cMdfOwnedStream bytes(cMdfRecordBytes_open(block));
  if (!bytes) return nullptr;
  state->signalData.emplace_back(block, std::move(bytes));
  return state->signalData.back().second.get();
}

// The entry at offset of a signal data block: its count and bytes are
// appended; an entry that runs past the block keeps only what is there, so
// the count always says how many bytes follow.
void appendSignalData(cIO_s* payload, uint64_t offset, std::string* out) {
  const uint64_t size = payload ? sizeOf(payload) : 0;
  uint8_t countBytes[4];
  if (payload == nullptr || offset > size || size - offset < 4 || !seekTo(payload, offset) ||
      cIO_read(payload, countBytes, 4) != 4) {
    appendLittleEndian32(out, 0);
    return;
  }
  const uint64_t count = std::min<uint64_t>(littleEndian(countBytes, 4), size - offset - 4);
  const size_t countAt = out->size();
  appendLittleEndian32(out, 0);
  const uint32_t present = static_cast<uint32_t>(appendFromStream(payload, count, out));
  for (int i = 0; i < 4; ++i) (*out)[countAt + i] = char((present >> (8 * i)) & 0xFF);
}

const cMdfRecordInfo* lookup(const cMdfRecordMap& map, uint64_t recordId) {
  const auto entry = map.find(recordId);
  return entry == map.end() ? nullptr : &entry->second;
}

enum class VariableLength { complete, stopped, shortRecord };

// Gathers the variable-length values of the record at recordStart, whose
// fixed part ends at recordStart + *consumed; VLSD records consumed on the
// way are added to *consumed.
VariableLength gatherVariableLength(const cMdfBlock_DG_t* group, const cMdfRecordInfo& info,
                                    cMdfBlock_DG_iteratorState* state, RecordReader* reader,
                                    uint64_t recordStart, uint64_t* consumed, std::string* out) {
  const uint64_t idSize = group->recordIdSize;
  for (const cMdfDecodeRule& rule : *info.rules) {
    if (rule.variableLengthSource == nullptr) continue;
    const cMdfBlock_t* source = rule.variableLengthSource;
    if (source->header.type != cMdfBlockType_CG) {
      const uint64_t offset = cDecode_getRawBits(reader->at(recordStart + idSize),
                                                 static_cast<uint64_t>(info.recordLength),
                                                 rule.bitOffset, rule.bitCount, rule.littleEndian);
      appendSignalData(signalDataOf(state, source), offset, out);
      continue;
    }
    const cMdfBlock_CG_t* vlsdGroup = cMdfBlock_t_to_cMdfBlock_CG_t(source);
    if (vlsdGroup == nullptr || idSize == 0) {
      appendLittleEndian32(out, 0);
      continue;
    }
    const uint64_t idAt = recordStart + *consumed;
    // Another id (or none) behind the record: that is the next record.
    if (!reader->ensure(recordStart, idAt, idSize) ||
        littleEndian(reader->at(idAt), idSize) != vlsdGroup->recordId) {
      return VariableLength::stopped;
    }
    if (!reader->ensure(recordStart, idAt + idSize, 4)) return VariableLength::shortRecord;
    const uint64_t count = littleEndian(reader->at(idAt + idSize), 4);
    if (!reader->ensure(recordStart, idAt + idSize + 4, count)) return VariableLength::shortRecord;
    out->append(reinterpret_cast<const char*>(reader->at(idAt + idSize)), 4 + count);
    *consumed += idSize + 4 + count;
  }
  return VariableLength::complete;
}

void dropPiece(cMdfBlock_DG_iteratorState* state) {
  state->piece = nullptr;
  state->pieceStart = 0;
  state->pieceLength = 0;
}

}  // namespace

bool cMdfBlock_DG_iteratorState_init(cMdfBlock_DG_iteratorState* state, const cMdfBlock_DG_t*) {
  if (state == nullptr) return false;
  state->position = 0;
  state->input = cMdfDecoderInput{nullptr, 0, nullptr, 0, nullptr, nullptr, 0};
  dropPiece(state);
  state->window.clear();
  state->recordCounts.clear();
  state->seekRecordIndex = UINT64_MAX;
  state->resumed = false;
  state->variableLength.clear();
  state->decoder = nullptr;
  state->mapGroup = nullptr;
  state->map = nullptr;
  state->plainLength = 0;
  state->records.reset();
  state->signalData.clear();
  return true;
}

void cMdfBlock_DG_iteratorState_drop(cMdfBlock_DG_iteratorState* state) {
  if (state == nullptr) return;
  dropPiece(state);
  std::string().swap(state->window);
  std::string().swap(state->variableLength);
  std::unordered_map<uint64_t, uint64_t>().swap(state->recordCounts);
  state->input = cMdfDecoderInput{nullptr, 0, nullptr, 0, nullptr, nullptr, 0};
  state->mapGroup = nullptr;
  state->map = nullptr;
  state->plainLength = 0;
  state->records.reset();
  decltype(state->signalData)().swap(state->signalData);
}

namespace {

// Records without an id, of a fixed length, without variable-length values
// and without a virtual channel: each is its bytes and nothing else.
bool plainRecords(const cMdfBlock_DG_t& group, const cMdfRecordInfo& info) {
  const cMdfDecodePlan* plan = info.plan.get();
  return group.recordIdSize == 0 && info.recordLength > 0 && info.rules != nullptr &&
         plan != nullptr && !plan->hasVariableLength && !plan->usesRecordIndex;
}

// The next record of a plain group where it lies in the current piece, as
// the general path below gives it; null where that path must run (a piece
// to move, a walk's first record, a group that is not plain). Only the
// record moves: the rest of the input is as the general path left it for
// the record before, one of the same group.
VELQUIN_ALWAYS_INLINE const cMdfDecoderInput* plainRecordInPiece(
    cMdfBlock_DG_iteratorState* state) {
  const uint64_t length = state->plainLength;
  const uint64_t start = state->position;
  if (length == 0 || !state->records || start == 0) return nullptr;
  const uint64_t offset = start - state->pieceStart;
  if (start < state->pieceStart || offset > state->pieceLength ||
      state->pieceLength - offset < length) {
    return nullptr;
  }
  const uint8_t* record = state->piece + offset;
  if (offset + kPrefetchBytes < state->pieceLength) __builtin_prefetch(record + kPrefetchBytes);
  state->position = start + length;
  state->input.record = record;
  return &state->input;
}

// The index of the record being read among its channel group's records: its
// count, or what a seek said of it, after which the count goes on from there.
uint64_t nextRecordIndex(cMdfBlock_DG_iteratorState* state, uint64_t recordId) {
  uint64_t& count = state->recordCounts[recordId];
  if (state->seekRecordIndex != UINT64_MAX) count = state->seekRecordIndex;
  return count++;
}

// The bytes of the record at start, count of them, stopped short: at
// damaged blocks, the walk goes on at the first whole record behind them
// (the state says so, and its next read is there); else it ends. Null
// either way.
__attribute__((noinline)) const cMdfDecoderInput* stalled(const cMdfBlock_DG_t* group,
                                                          cMdfBlock_DG_iteratorState* state,
                                                          uint64_t start, uint64_t count) {
  const uint64_t to = count > UINT64_MAX - start ? UINT64_MAX : start + count;
  const uint64_t behind = cMdfBlock_DG_resumePosition(group, state->records.get(), start, to);
  if (behind != UINT64_MAX) {
    state->position = behind;
    state->resumed = true;
  }
  return nullptr;
}

// Everything else: opening the record bytes, moving the piece, record ids,
// VLSD records, virtual channels. Out of line, so that the plain path above
// does not pay for saving and restoring the registers this one uses.
__attribute__((noinline)) const cMdfDecoderInput* recordAt(cMdfBlock_DG_t* group,
                                                           const cMdfRecordMap& map,
                                                           cMdfBlock_DG_iteratorState* state) {
  try {
    if (!state->records) {
      // A piece the stream it replaces lent is gone with it.
      dropPiece(state);
      state->records.reset(cMdfRecordBytes_open(group->data.get()));
      if (!state->records) return nullptr;
    }
    state->plainLength = 0;
    RecordReader reader(state->records.get(), state);
    // Every walk starts at the first record.
    if (state->position == 0) state->recordCounts.clear();
    const uint64_t idSize = group->recordIdSize;
    uint64_t start = state->position;
    const cMdfRecordInfo* info = nullptr;
    for (;;) {
      if (idSize == 0) {
        info = &map.begin()->second;
      } else {
        if (!reader.ensure(start, start, idSize)) return stalled(group, state, start, idSize);
        info = lookup(map, littleEndian(reader.at(start), idSize));
        if (info == nullptr) return nullptr;
      }
      if (info->recordLength >= 0) break;
      // A VLSD record that no parent claimed: step over it.
      if (!reader.ensure(start, start + idSize, 4)) return stalled(group, state, start, idSize + 4);
      const uint64_t skip = idSize + 4 + littleEndian(reader.at(start + idSize), 4);
      if (skip > reader.size() - start) return stalled(group, state, start, skip);
      start += skip;
      state->position = start;
    }

    const uint64_t length = static_cast<uint64_t>(info->recordLength);
    if (!reader.ensure(start, start + idSize, length)) {
      return stalled(group, state, start, idSize + length);
    }
    reader.prefetchAhead(start);
    uint64_t consumed = idSize + length;
    state->variableLength.clear();
    if (info->rules != nullptr && (info->plan == nullptr || info->plan->hasVariableLength) &&
        gatherVariableLength(group, *info, state, &reader, start, &consumed,
                             &state->variableLength) == VariableLength::shortRecord) {
      return stalled(group, state, start, UINT64_MAX);
    }

    state->position = start + consumed;
    state->input.record = reader.at(start + idSize);
    state->input.recordLength = length;
    state->input.variableLengthData =
        reinterpret_cast<const uint8_t*>(state->variableLength.data());
    state->input.variableLengthLength = state->variableLength.size();
    state->input.rules = info->rules;
    state->input.plan = info->plan.get();
    state->input.recordIndex = info->plan != nullptr && info->plan->usesRecordIndex
                                   ? nextRecordIndex(state, info->recordId)
                                   : 0;
    state->seekRecordIndex = UINT64_MAX;
    state->decoder = info->decoder;
    if (map.size() == 1 && plainRecords(*group, *info)) state->plainLength = length;
    return &state->input;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The group's record map, looked up (a call) only when the state has none
// of this group yet; an empty one (none built yet, or no memory) is not kept.
VELQUIN_ALWAYS_INLINE const cMdfRecordMap& recordMapOf(const cMdfBlock_DG_t* group,
                                                       cMdfBlock_DG_iteratorState* state) {
  if (state->mapGroup == group) return *state->map;
  state->plainLength = 0;  // said of another group
  const cMdfRecordMap& map = cMdfBlock_DG_recordMap(group);
  if (!map.empty()) {
    state->mapGroup = group;
    state->map = &map;
  }
  return map;
}

}  // namespace

const cMdfDecoderInput* cMdfBlock_DG_at(cMdfBlock_DG_t* group, cMdfBlock_DG_iteratorState* state) {
  if (group == nullptr || state == nullptr) return nullptr;
  if (state->mapGroup == group) {
    if (const cMdfDecoderInput* input = plainRecordInPiece(state)) return input;
  }
  const cMdfRecordMap& map = recordMapOf(group, state);
  if (map.empty()) return nullptr;
  const cMdfDecoderInput* input = recordAt(group, map, state);
  while (input == nullptr && state->resumed) {
    state->resumed = false;
    input = recordAt(group, map, state);
  }
  return input;
}

// Records without an id are all of one length from the first byte on;
// records with ids are taken to start where a block does (writers cut blocks
// between records).
uint64_t cMdfBlock_DG_resumePosition(const cMdfBlock_DG_t* group, cIO_s* records, uint64_t from,
                                     uint64_t to) {
  const uint64_t behind = cMdfRecordBytes_resumeAfter(records, from, to);
  if (behind == UINT64_MAX || group == nullptr || group->recordIdSize != 0) return behind;
  const cMdfRecordMap& map = cMdfBlock_DG_recordMap(group);
  if (map.empty() || map.begin()->second.recordLength <= 0) return UINT64_MAX;
  const uint64_t length = static_cast<uint64_t>(map.begin()->second.recordLength);
  const uint64_t into = behind % length;
  if (into == 0) return behind;
  return behind > UINT64_MAX - (length - into) ? UINT64_MAX : behind + (length - into);
}

void cMdfBlock_DG_seek(cMdfBlock_DG_iteratorState* state, uint64_t position, uint64_t recordIndex) {
  if (state == nullptr) return;
  state->position = position;
  state->seekRecordIndex = recordIndex;
  state->resumed = false;
}

uint32_t cMdfBlock_DG_getRecordDataRaw(const cMdf*, const cMdfBlock_DG_t* group, uint64_t position,
                                       cMdfRawRecord* out) {
  if (group == nullptr || out == nullptr) return kNoRecord;
  cMdfOwnedStream records(cMdfRecordBytes_open(group->data.get()));
  return records ? cMdfBlock_DG_readRawRecord(records.get(), group, position, out) : kNoRecord;
}

uint32_t cMdfBlock_DG_readRawRecord(cIO_s* payload, const cMdfBlock_DG_t* group, uint64_t position,
                                    cMdfRawRecord* out) {
  if (payload == nullptr || group == nullptr || out == nullptr) return kNoRecord;
  try {
    const uint64_t size = sizeOf(payload);
    const uint64_t idSize = group->recordIdSize;
    std::string idBytes;
    if (position > size ||
        !readPayload(payload, position, std::min(idSize, size - position), &idBytes)) {
      return kNoRecord;
    }
    // Missing id bytes count as zero.
    idBytes.resize(idSize, '\0');
    const uint64_t recordId =
        littleEndian(reinterpret_cast<const uint8_t*>(idBytes.data()), idSize);
    out->bytes.clear();
    const cMdfRecordInfo* info = lookup(cMdfBlock_DG_recordMap(group), recordId);
    if (info == nullptr) return kNoRecord;

    const uint64_t body = position + idSize;
    uint64_t recordSize;
    if (info->recordLength >= 0) {
      const uint64_t length = static_cast<uint64_t>(info->recordLength);
      if (body > size || size - body < length) return kNoRecord;
      if (!readPayload(payload, body, length, &out->bytes)) return kNoRecord;
      recordSize = idSize + length;
    } else {
      std::string countBytes;
      if (body > size || size - body < 4 || !readPayload(payload, body, 4, &countBytes)) {
        return kNoRecord;
      }
      const uint64_t count = littleEndian(reinterpret_cast<const uint8_t*>(countBytes.data()), 4);
      if (size - body - 4 < count) return kNoRecord;
      if (!readPayload(payload, body, 4 + count, &out->bytes)) return kNoRecord;
      recordSize = idSize + 4 + count;
    }
    if (recordSize >= kNoRecord) return kNoRecord;
    out->recordId = recordId;
    return static_cast<uint32_t>(recordSize);
  } catch (const std::bad_alloc&) {
    return kNoRecord;
  }
}
