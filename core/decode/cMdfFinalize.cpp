#include "velquin/cMdfFinalize.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velquin/cIO_memoryAlloc.h"
#include "velquin/cIterator_dgRaw.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_DT.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_SD.h"
#include "velquin/cMdfDecodeRule_derive.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"

namespace {

// Standard finalization flags this routine settles.
constexpr uint16_t kFlagCycleCounts = 1;
constexpr uint16_t kFlagVlsdDataBytes = 32;

struct StreamCloser {
  void operator()(cIO_s* stream) const { cIO_close(stream); }
};
using OwnedStream = std::unique_ptr<cIO_s, StreamCloser>;

struct IteratorCloser {
  void operator()(cIterator* iterator) const { cIterator_dtor(iterator); }
};

// Record streams of one unsorted data group, by record id. The channel group
// the record map reads an id with owns its records.
struct RecordStream {
  const cMdfBlock_CG_t* owner;
  OwnedStream stream;
};
using RecordStreams = std::unordered_map<uint64_t, RecordStream>;

OwnedStream newMemoryStream() {
  cIO_s* stream = cIO_memoryAlloc_ctor();
  if (stream == nullptr) throw std::bad_alloc();
  return OwnedStream(stream);
}

cMdfBlockRef adoptNew(cMdfBlock_t* block) {
  if (block == nullptr) throw std::bad_alloc();
  cMdfBlockRef handle = cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(block));
  if (!handle) throw std::bad_alloc();
  return handle;
}

// Takes the group's stream out of the map; null for a group whose records
// the reader gives to another group (one sharing its record id).
OwnedStream takeStream(RecordStreams& streams, const cMdfBlock_CG_t* group) {
  auto found = streams.find(group->recordId);
  if (found == streams.end() || found->second.owner != group) return nullptr;
  OwnedStream stream = std::move(found->second.stream);
  streams.erase(found);
  return stream;
}

uint64_t recordLength(const cMdfBlock_CG_t* group) {
  return uint64_t{group->dataBytes} + group->invalidationBytes;
}

// Whatever holds the records: a data block, a list, compressed blocks.
uint64_t payloadSize(const cMdfBlockRef& data) { return cMdfRecordBytes_size(data.get()); }

// Records of 0 bytes cannot be counted: such a group is said to have none.
uint64_t cycleCount(uint64_t payload, uint64_t length) {
  return length == 0 ? 0 : payload / length;
}

// Every channel, depth first over the channel and its composition, whose
// data link holds the block. Walked with an explicit stack and each channel
// once, so a deep or shared composition cannot exhaust the call stack.
void collectMatchingChannels(cMdfBlock_CN_t* channel, const cMdfBlock_t* block,
                             std::vector<cMdfBlock_CN_t*>* found) {
  std::vector<cMdfBlock_CN_t*> pending{channel};
  std::unordered_set<const cMdfBlock_CN_t*> seen;
  while (!pending.empty()) {
    cMdfBlock_CN_t* current = pending.back();
    pending.pop_back();
    if (current == nullptr || !seen.insert(current).second) continue;
    if (current->data.get() == block) found->push_back(current);
    for (auto member = current->composition.rbegin(); member != current->composition.rend();
         ++member) {
      pending.push_back(cMdfBlock_t_to_cMdfBlock_CN_t_mut(member->get()));
    }
  }
}

// The channel group the record map reads the entry's records with: the one
// whose rules the entry holds, or for VLSD records the first VLSD group of
// the id. Without record ids that is not the first group listed with its id.
const cMdfBlock_CG_t* readerOf(const cMdfBlock_DG_t* group, const cMdfRecordInfo& info) {
  for (const cMdfBlockRef& handle : group->channelGroups) {
    const cMdfBlock_CG_t* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t(handle.get());
    if (channelGroup == nullptr || channelGroup->recordId != info.recordId) continue;
    if (info.rules != nullptr ? info.rules == cMdfBlock_CG_decodingRules(channelGroup)
                              : cMdfBlock_CG_isVLSD(channelGroup)) {
      return channelGroup;
    }
  }
  return nullptr;
}

RecordStreams streamsFor(const cMdfBlock_DG_t* group) {
  RecordStreams streams;
  for (const auto& entry : cMdfBlock_DG_recordMap(group)) {
    const cMdfBlock_CG_t* reader = readerOf(group, entry.second);
    if (reader != nullptr) {
      streams.emplace(entry.second.recordId, RecordStream{reader, newMemoryStream()});
    }
  }
  return streams;
}

// Appends each record's bytes (behind its id) to its channel group's stream,
// up to the first record the data group cannot place.
void distributeRecords(cMdf* file, cMdfBlock_DG_t* group, RecordStreams& streams) {
  std::unique_ptr<cIterator, IteratorCloser> records(cIterator_dgRaw_ctor(file, group));
  if (!records) throw std::bad_alloc();
  while (auto* record = static_cast<const cMdfRawRecord*>(cIterator_next(records.get()))) {
    // The record map names the channel group a record belongs to; without
    // record ids every record is read as the records of one group.
    auto entry = cMdfBlock_DG_recordMap(group).find(record->recordId);
    if (entry == cMdfBlock_DG_recordMap(group).end()) break;
    auto target = streams.find(entry->second.recordId);
    if (target == streams.end()) break;
    const int64_t size = static_cast<int64_t>(record->bytes.size());
    if (cIO_write(target->second.stream.get(), record->bytes.data(), record->bytes.size()) !=
        size) {
      throw std::bad_alloc();
    }
  }
}

// Whether a channel group of the data group takes variable-length values
// from a VLSD channel group: the records that hold them follow their parent.
bool pairsVariableLength(const cMdfBlock_DG_t* group) {
  for (const auto& entry : cMdfBlock_DG_recordMap(group)) {
    if (entry.second.rules == nullptr) continue;
    for (const cMdfDecodeRule& rule : *entry.second.rules) {
      if (cMdfBlock_t_to_cMdfBlock_CG_t(rule.variableLengthSource) != nullptr) return true;
    }
  }
  return false;
}

// Stores value in the record's little-endian field; false (record
// untouched) for another layout or a value the field cannot hold.
bool storeField(std::string* record, const cMdfDecodeRule_vector& rules, size_t index,
                uint64_t value) {
  const cMdfDecodeRule& rule = rules[index];
  if (!cMdfFinalize_canPointAt(rules, index, record->size())) return false;
  if (rule.bitCount < 64 && value >> rule.bitCount != 0) return false;
  for (uint64_t bit = 0; bit < rule.bitCount; ++bit) {
    const uint64_t at = rule.bitOffset + bit;
    char& byte = (*record)[at / 8];
    const char mask = static_cast<char>(1u << (at % 8));
    byte = static_cast<char>((value >> bit & 1u) ? (byte | mask) : (byte & ~mask));
  }
  return true;
}

// The variable-length entries a walk gave the record, one per rule that has
// a source, in rule order: a 32-bit count and the bytes; missing ones (the
// walk found no VLSD record behind the parent) read as empty.
class Entries {
 public:
  explicit Entries(const cMdfDecoderInput& input)
      : m_at(input.variableLengthData), m_left(input.variableLengthLength) {}

  std::string next() {
    if (m_left < 4) return std::string(4, '\0');
    uint64_t count = 0;
    for (int i = 3; i >= 0; --i) count = count << 8 | m_at[i];
    const uint64_t size = 4 + std::min<uint64_t>(count, m_left - 4);
    std::string entry(reinterpret_cast<const char*>(m_at), static_cast<size_t>(size));
    m_at += size;
    m_left -= size;
    return entry;
  }

 private:
  const uint8_t* m_at;
  uint64_t m_left;
};

// Writes one walked record to its channel group's stream. Each value it
// takes from a VLSD channel group goes to that group's stream, and the
// record's offset field is made to point at it there: the finalized file
// then gives the record the value the walk paired with it, whatever offset
// the logger wrote (a file cut off or damaged leaves them apart).
void writeWalkedRecord(const cMdfDecoderInput& input, cIO_s* target, RecordStreams& streams) {
  std::string record(reinterpret_cast<const char*>(input.record),
                     static_cast<size_t>(input.recordLength));
  Entries entries(input);
  const cMdfDecodeRule_vector& rules = *input.rules;
  for (size_t index = 0; index < rules.size(); ++index) {
    const cMdfDecodeRule& rule = rules[index];
    if (rule.variableLengthSource == nullptr) continue;
    const std::string entry = entries.next();
    const cMdfBlock_CG_t* vlsd = cMdfBlock_t_to_cMdfBlock_CG_t(rule.variableLengthSource);
    if (vlsd == nullptr) continue;
    auto values = streams.find(vlsd->recordId);
    if (values == streams.end() || values->second.owner != vlsd) continue;
    cIO_s* stream = values->second.stream.get();
    const int64_t at = cIO_seek(stream, 0, cIO_seekDirection_end);
    if (at < 0) continue;
    // A field that cannot say where the value went keeps the logger's offset,
    // which a consistent logger file makes point at it all the same.
    storeField(&record, rules, index, static_cast<uint64_t>(at));
    if (cIO_write(stream, entry.data(), entry.size()) != static_cast<int64_t>(entry.size())) {
      throw std::bad_alloc();
    }
  }
  if (cIO_write(target, record.data(), record.size()) != static_cast<int64_t>(record.size())) {
    throw std::bad_alloc();
  }
}

struct StateDropper {
  void operator()(cMdfBlock_DG_iteratorState* state) const {
    cMdfBlock_DG_iteratorState_drop(state);
    delete state;
  }
};

// The records as a walk of the messages reads them, so that the split
// groups hold what the unsorted group gives: a parent with the values the
// walk paired with it, no VLSD record that no parent claimed.
void distributeWalkedRecords(cMdfBlock_DG_t* group, RecordStreams& streams) {
  std::unique_ptr<cMdfBlock_DG_iteratorState, StateDropper> state(new cMdfBlock_DG_iteratorState());
  if (!cMdfBlock_DG_iteratorState_init(state.get(), group)) throw std::bad_alloc();
  std::unordered_map<const cMdfDecodeRule_vector*, cIO_s*> targets;
  for (const auto& entry : cMdfBlock_DG_recordMap(group)) {
    auto stream = streams.find(entry.second.recordId);
    if (entry.second.rules != nullptr && stream != streams.end()) {
      targets.emplace(entry.second.rules, stream->second.stream.get());
    }
  }
  while (const cMdfDecoderInput* input = cMdfBlock_DG_at(group, state.get())) {
    auto target = targets.find(input->rules);
    if (target == targets.end()) break;
    writeWalkedRecord(*input, target->second, streams);
  }
}

// A sorted data group holding the channel group and its records.
cMdfBlockRef sortedGroupFor(const cMdfBlockRef& channelGroupHandle, OwnedStream records,
                            const cMdfBlockRef& comment) {
  cMdfBlockRef groupHandle = adoptNew(cMdfBlock_DG_ctor());
  cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t_mut(groupHandle.get());
  group->recordIdSize = 0;
  group->comment = comment;
  group->channelGroups.push_back(channelGroupHandle);

  cMdfBlock_DT_t* data = cMdfBlock_DT_ctor_fromIO(records.get());
  if (data == nullptr) throw std::bad_alloc();
  records.release();  // the data block owns it now
  group->data = adoptNew(data);

  auto* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t_mut(channelGroupHandle.get());
  channelGroup->cycleCount = cycleCount(payloadSize(group->data), recordLength(channelGroup));
  cMdfBlock_DG_updateRecordMap(group);
  return groupHandle;
}

// Links every channel of the groups that takes its values from the VLSD
// channel group to one signal data block holding them; the group itself
// goes into no new data group. A channel left linked to it would point into
// nothing after the save, which then reads its value offsets as the values.
void moveToSignalData(const cMdfBlock_CG_t* vlsdGroup, OwnedStream values,
                      const cMdfBlockRef* groups, size_t groupCount) {
  cMdfBlockRef signalData;
  for (size_t index = 0; index < groupCount; ++index) {
    cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t_mut(groups[index].get());
    std::vector<cMdfBlock_CN_t*> channels;
    for (const cMdfBlockRef& channelGroupHandle : group->channelGroups) {
      const cMdfBlock_CG_t* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t(channelGroupHandle.get());
      if (channelGroup == nullptr) continue;
      for (const cMdfBlockRef& channelHandle : channelGroup->channels) {
        collectMatchingChannels(cMdfBlock_t_to_cMdfBlock_CN_t_mut(channelHandle.get()), vlsdGroup,
                                &channels);
      }
    }
    if (channels.empty()) continue;
    if (!signalData) {
      cMdfBlock_SD_t* block = cMdfBlock_SD_ctor_fromIO(values.get());
      if (block == nullptr) throw std::bad_alloc();
      values.release();
      signalData = adoptNew(block);
    }
    for (cMdfBlock_CN_t* channel : channels) channel->data = signalData;
    // The channels' rules now read their values from the signal data block.
    cMdfBlock_DG_updateRecordMap(group);
  }
}

// Splits an unsorted data group into one sorted data group per channel group
// that is not VLSD, appended to `created` in list order. VLSD channel groups
// are handled after all others, so that their referring channels are found
// wherever their groups are listed; one that no channel refers to is dropped
// without taking the other groups with it.
void splitDataGroup(cMdf* file, cMdfBlock_DG_t* group, std::vector<cMdfBlockRef>& created) {
  RecordStreams streams = streamsFor(group);
  if (pairsVariableLength(group)) {
    distributeWalkedRecords(group, streams);
  } else {
    distributeRecords(file, group, streams);
  }

  const size_t firstOfGroup = created.size();
  const cdeq_cMdfBlockP& channelGroups = group->channelGroups;
  for (const cMdfBlockRef& handle : channelGroups) {
    const cMdfBlock_CG_t* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t(handle.get());
    if (channelGroup == nullptr || cMdfBlock_CG_isVLSD(channelGroup)) continue;
    OwnedStream records = takeStream(streams, channelGroup);
    if (!records) records = newMemoryStream();
    created.push_back(sortedGroupFor(handle, std::move(records), group->comment));
  }

  for (const cMdfBlockRef& handle : channelGroups) {
    const cMdfBlock_CG_t* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t(handle.get());
    if (channelGroup == nullptr || !cMdfBlock_CG_isVLSD(channelGroup)) continue;
    // A group whose record id an earlier group owns got no records (not a
    // valid file): its channels get an empty block and read no values.
    OwnedStream values = takeStream(streams, channelGroup);
    if (!values) values = newMemoryStream();
    moveToSignalData(channelGroup, std::move(values), created.data() + firstOfGroup,
                     created.size() - firstOfGroup);
  }
}

// Cycle counts of a data group that is already sorted, from its data block.
void recountCycles(cMdfBlock_DG_t* group) {
  if (group == nullptr || group->channelGroups.size() != 1) return;
  auto* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t_mut(group->channelGroups.front().get());
  if (channelGroup == nullptr || cMdfBlock_CG_isVLSD(channelGroup)) return;
  channelGroup->cycleCount = cycleCount(payloadSize(group->data), recordLength(channelGroup));
}

void sortDataGroups(cMdf* file, cMdfBlock_HD_t* header, bool recountSorted) {
  std::vector<cMdfBlockRef> created;
  std::vector<cMdfBlock_DG_t*> split;
  cdeq_cMdfBlockP kept;
  for (const cMdfBlockRef& handle : header->dataGroups) {
    cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t_mut(handle.get());
    if (group == nullptr || cMdfBlock_DG_isSorted(group)) {
      // The logger did not write the counts of these either; a finalized
      // file whose counts say 0 would look empty to other readers.
      if (recountSorted) recountCycles(group);
      kept.push_back(handle);
      continue;
    }
    splitDataGroup(file, group, created);
    split.push_back(group);
  }
  for (cMdfBlockRef& group : created) kept.push_back(std::move(group));
  header->dataGroups.swap(kept);
  // The split groups go with the old list; their channel groups live on in
  // the new groups.
  for (cMdfBlock_DG_t* group : split) group->channelGroups.clear();
}

}  // namespace

bool cMdfFinalize_canPointAt(const cMdfDecodeRule_vector& rules, size_t index,
                             uint64_t recordLength) {
  const cMdfDecodeRule& rule = rules[index];
  const uint64_t bits = recordLength * 8;
  if (!rule.littleEndian || rule.bitCount < 32 || rule.bitCount > 64 || rule.bitOffset > bits ||
      rule.bitCount > bits - rule.bitOffset) {
    return false;
  }
  for (size_t other = 0; other < rules.size(); ++other) {
    const cMdfDecodeRule& field = rules[other];
    if (other == index || field.bitCount == 0) continue;
    const uint64_t fieldEnd =
        field.bitOffset + std::min<uint64_t>(field.bitCount, UINT64_MAX - field.bitOffset);
    if (field.bitOffset < rule.bitOffset + rule.bitCount && rule.bitOffset < fieldEnd) {
      return false;
    }
  }
  return true;
}

extern "C" bool cMdf_finalizeAndSort(cMdf* file) {
  if (file == nullptr) return false;
  cMdfBlock_ID_t* identification = carc_cMdfBlock_to_cMdfBlock_ID_t_mut(file->root);
  if (identification == nullptr) return true;
  // Unsorted groups are sorted whatever the flags say: opening the file may
  // have settled the only flag a logger set (the last block's length), and a
  // finalized file may be unsorted too; its readers expect it sorted after.
  cMdfBlock_HD_t* header = cMdfBlock_t_to_cMdfBlock_HD_t_mut(identification->headerBlock.get());
  try {
    if (header != nullptr) {
      sortDataGroups(file, header, (identification->finalizationFlags & kFlagCycleCounts) != 0);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  identification->finalizationFlags &=
      static_cast<uint16_t>(~(kFlagCycleCounts | kFlagVlsdDataBytes));
  return true;
}
