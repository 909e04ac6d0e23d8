#include <cinttypes>
#include <climits>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "decode/decodePlan.h"
#include "decode/groupDecoder.h"
#include "velquin/cMdfBlockPayload.h"
#include "velquin/cMdfBlock_DL.h"
#include "velquin/cMdfBlock_DZ.h"
#include "velquin/cMdfBlock_HL.h"
#include "velquin/cMdfDecodeRule_derive.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"
#include "velquin/cReason.h"
#include "velquin/zf_log.h"

using velquin::decode::addNote;
using velquin::decode::describeChannelGroup;

namespace {

// Record ids are read as little-endian integers of these widths only; any
// other width cannot be told apart from the record bytes behind it.
bool isReadableRecordIdSize(uint8_t size) {
  return size == 0 || size == 1 || size == 2 || size == 4 || size == 8;
}

std::string describeDataGroup(const cMdfBlock_DG_t* group) {
  char offset[32];
  snprintf(offset, sizeof offset, "0x%" PRIx64, group->offset);
  return std::string("data group (##DG at offset ") + offset + ")";
}

// The stream a data block's bytes are read from; null for another kind.
cIO_s* sourceOf(const cMdfBlock_t* block) {
  if (const cMdfBlock_DZ_t* compressed = cMdfBlock_t_to_cMdfBlock_DZ_t(block)) {
    return compressed->source;
  }
  if (block->header.type == cMdfBlockType_DT || block->header.type == cMdfBlockType_SD) {
    return static_cast<const cMdfBlockPayload_t*>(block)->source;
  }
  return nullptr;
}

std::string hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// Blocks the group's lists name, and how many of them the loader kept (it
// leaves out those behind the end of a file cut short).
void countListed(const cMdfBlock_DL_t* first, uint64_t* stated, uint64_t* kept) {
  if (!first) return;
  auto count = [&](const cMdfBlock_DL_t* list) {
    *stated += list->blockCount;
    *kept += list->blocks.size();
  };
  count(first);
  for (const cMdfBlockRef& next : first->following) {
    if (const cMdfBlock_DL_t* list = cMdfBlock_t_to_cMdfBlock_DL_t(next.get())) count(list);
  }
}

// "<block> at <offset> <states N bytes>, to byte E; the file ends at byte F
// (M bytes missing)".
std::string pastTheEnd(const std::string& block, uint64_t offset, const std::string& extent,
                       uint64_t length, uint64_t fileEnd) {
  const uint64_t blockEnd = offset + length < offset ? UINT64_MAX : offset + length;
  return block + " at " + hex(offset) + " " + extent + ", to byte " + std::to_string(blockEnd) +
         "; the file ends at byte " + std::to_string(fileEnd) + " (" +
         std::to_string(blockEnd - fileEnd) + " bytes missing)";
}

std::string states(uint64_t length) { return "states " + std::to_string(length) + " bytes"; }

// A block the loader left out (`linkedBy` names the link that leads to it):
// what it states, or the header it has no room for.
std::string describeLeftOut(const cMdfBlockCutOff& cut, const std::string& linkedBy) {
  if (cut.type != cMdfBlockType_none) {
    return pastTheEnd(cMdfBlockType_id(cut.type), cut.offset, states(cut.length), cut.length,
                      cut.fileEnd) +
           ", left out";
  }
  return pastTheEnd("the block " + linkedBy, cut.offset,
                    "needs " + std::to_string(cut.length) + " bytes for its header", cut.length,
                    cut.fileEnd);
}

// The blocks of the group's data the loader left out, in the order the
// links lead to them.
std::string describeLeftOut(const cMdfBlock_DG_t* group) {
  std::vector<std::string> lost;
  if (group->dataCutOff.offset != cMdfBlock_noLink) {
    lost.push_back(describeLeftOut(group->dataCutOff, "its data link names"));
  }
  const cMdfBlock_t* storage = group->data.get();
  if (const cMdfBlock_HL_t* header = cMdfBlock_t_to_cMdfBlock_HL_t(storage)) {
    if (header->firstListCutOff.offset != cMdfBlock_noLink) {
      lost.push_back(
          describeLeftOut(header->firstListCutOff, "##HL at " + hex(header->offset) + " names"));
    }
    storage = header->firstList.get();
  }
  const cMdfBlock_DL_t* first = storage ? cMdfBlock_t_to_cMdfBlock_DL_t(storage) : nullptr;
  if (first && first->followingCutOff.offset != cMdfBlock_noLink) {
    lost.push_back(describeLeftOut(first->followingCutOff,
                                   "the chain of ##DL at " + hex(first->offset) + " names"));
  }
  uint64_t stated = 0, kept = 0;
  countListed(first, &stated, &kept);
  if (kept < stated) {
    lost.push_back(std::to_string(stated - kept) + " of the " + std::to_string(stated) +
                   " data blocks its lists name lie behind the end");
  }
  std::string joined;
  for (const std::string& part : lost) joined += (joined.empty() ? "" : "; ") + part;
  return joined;
}

// The first data block the end of the file cuts inside: its records are
// read as far as they go.
std::string describeCutInside(const cMdfBlock_DG_t* group) {
  std::vector<const cMdfBlock_t*> blocks;
  cMdfRecordBytes_parts(group->data.get(), &blocks);
  for (const cMdfBlock_t* block : blocks) {
    cIO_s* source = block ? sourceOf(block) : nullptr;
    const int64_t size = source ? cIO_getSize(source) : -1;
    if (size < 0) continue;
    const uint64_t fileEnd = static_cast<uint64_t>(size);
    const uint64_t length = block->header.length;
    if (block->offset <= fileEnd && length <= fileEnd - block->offset) continue;
    return pastTheEnd(cMdfBlockType_id(block->header.type), block->offset, states(length), length,
                      fileEnd);
  }
  return std::string();
}

// A file cut short (a logger that lost power, a copy that broke off) still
// opens with the records in front of the cut; the group says what it lost,
// once: the data block that runs past the end, and the blocks its links and
// lists name behind it. The records there are left out. Strict reading
// refuses the file for it.
void noteCutOff(const cMdfBlock_DG_t* group, cMdfDecodeNotes* notes) {
  const std::string inside = describeCutInside(group);
  const std::string leftOut = describeLeftOut(group);
  if (inside.empty() && leftOut.empty()) return;
  const std::string note = describeDataGroup(group) + ": cut short: " + inside +
                           (inside.empty() || leftOut.empty() ? "" : "; ") + leftOut;
  addNote(notes, cReasonCode_io, note);
  cReason_noteDamage(cReasonCode_io, note.c_str());
}

// False for a group whose records cannot be described (longer than a record
// length can say): records with its id then end the walk.
// A rebuild derives the group's rules anew; a first build takes them as they
// are (derived now if they never were).
bool describe(cMdfBlock_CG_t* group, bool rebuild, cMdfRecordInfo* info, cMdfDecodeNotes* notes) {
  cMdfRecordInfo_init(info);
  info->recordId = group->recordId;
  if (cMdfBlock_CG_isVLSD(group)) {
    info->recordLength = -1;
    return true;
  }
  const uint64_t length = uint64_t{group->dataBytes} + group->invalidationBytes;
  if (length > INT32_MAX) {
    addNote(notes, cReasonCode_limit,
            describeChannelGroup(group, nullptr) + ": records of " + std::to_string(length) +
                " bytes are too long to read");
    return false;
  }
  info->recordLength = static_cast<int32_t>(length);
  info->rules = rebuild ? cMdfBlock_CG_getDecodingRules(group) : cMdfBlock_CG_decodingRules(group);
  if (info->rules == nullptr) throw std::bad_alloc();
  info->plan = velquin::decode::buildDecodePlan(*info->rules, length);
  const velquin::decode::GroupDecoder chosen =
      velquin::decode::chooseGroupDecoder(group, *info->rules, notes);
  info->decoder = chosen.decoder;
  info->messageType = chosen.type;
  return true;
}

// Builds the map and says why records will give no message; may throw
// bad_alloc (the caller then leaves the map empty).
void fillRecordMap(const cMdfBlock_DG_t* group, bool rebuild, cMdfRecordMap* map,
                   cMdfDecodeNotes* notes) {
  if (!isReadableRecordIdSize(group->recordIdSize)) {
    addNote(notes, cReasonCode_malformed,
            describeDataGroup(group) + ": record id size " + std::to_string(group->recordIdSize) +
                " is not 0, 1, 2, 4 or 8");
    return;
  }
  // Without record ids every record is taken for one channel group: the
  // first one that holds fixed-length records (several in a sorted data
  // group is not a valid file; the first is what a writer would fill).
  bool haveSortedChoice = false;
  cMdfRecordInfo sortedChoice;
  cMdfRecordInfo_init(&sortedChoice);
  for (const cMdfBlockRef& handle : group->channelGroups) {
    cMdfBlock_CG_t* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t_mut(handle.get());
    if (channelGroup == nullptr) continue;
    cMdfRecordInfo info;
    if (!describe(channelGroup, rebuild, &info, notes)) continue;
    if (!map->emplace(info.recordId, info).second && group->recordIdSize != 0) {
      addNote(notes, cReasonCode_malformed,
              describeChannelGroup(channelGroup, info.rules) + ": record id " +
                  std::to_string(info.recordId) + " belongs to an earlier channel group");
    }
    if (!haveSortedChoice && info.recordLength >= 0) {
      sortedChoice = info;
      haveSortedChoice = true;
    }
  }
  if (group->recordIdSize != 0) return;
  map->clear();
  if (group->channelGroups.size() > 1) {
    addNote(notes, cReasonCode_malformed,
            describeDataGroup(group) + ": " + std::to_string(group->channelGroups.size()) +
                " channel groups without record ids: records are read as the first one's");
  }
  // Records of 0 bytes without an id would never move the walk forward.
  if (haveSortedChoice && sortedChoice.recordLength > 0) {
    map->emplace(0, sortedChoice);
  } else if (haveSortedChoice) {
    addNote(notes, cReasonCode_malformed,
            describeDataGroup(group) + ": records of 0 bytes without record ids");
  }
}

// A data group's record map and notes, kept in its layer slot; only this
// file puts state there.
struct GroupRecords final : cMdfBlockLayerState {
  cMdfRecordMap map;
  cMdfDecodeNotes notes;
};

void fill(const cMdfBlock_DG_t* group, bool rebuild, GroupRecords* records) {
  records->map.clear();
  records->notes.reasons.clear();
  records->notes.logged = false;
  try {
    fillRecordMap(group, rebuild, &records->map, &records->notes);
    noteCutOff(group, &records->notes);
  } catch (const std::bad_alloc&) {
    records->map.clear();
  }
}

// The group's records as last built, built now if they never were. Null
// when memory runs out.
GroupRecords* recordsOf(const cMdfBlock_DG_t* group) {
  if (cMdfBlockLayerState* state = group->layerState.get()) {
    return static_cast<GroupRecords*>(state);
  }
  auto* fresh = new (std::nothrow) GroupRecords;
  if (fresh == nullptr) return nullptr;
  fill(group, false, fresh);
  return static_cast<GroupRecords*>(group->layerState.install(fresh));
}

}  // namespace

void cMdfBlock_DG_updateRecordMap(cMdfBlock_DG_t* group) {
  if (group == nullptr) return;
  GroupRecords* records = static_cast<GroupRecords*>(group->layerState.get());
  if (records == nullptr) {
    records = new (std::nothrow) GroupRecords;
    if (records == nullptr) return;
    records = static_cast<GroupRecords*>(group->layerState.install(records));
  }
  fill(group, true, records);
}

const cMdfRecordMap& cMdfBlock_DG_recordMap(const cMdfBlock_DG_t* group) {
  static const cMdfRecordMap kNone;
  const GroupRecords* records = group ? recordsOf(group) : nullptr;
  return records ? records->map : kNone;
}

bool cMdfBlock_DG_holdsRecordTypes(const cMdfBlock_DG_t* group, uint32_t kinds) {
  for (const auto& entry : cMdfBlock_DG_recordMap(group)) {
    const int type = entry.second.messageType;
    if (type >= 0 && type < 32 && (kinds >> type & 1u)) return true;
  }
  return false;
}

const cMdfDecodeNotes& cMdfBlock_DG_decodeNotes(const cMdfBlock_DG_t* group) {
  static const cMdfDecodeNotes kNone;
  const GroupRecords* records = group ? recordsOf(group) : nullptr;
  return records ? records->notes : kNone;
}

// Said once the file is open rather than when the map is built: a file
// whose load fails later says only why it failed.
void cMdfBlock_DG_logDecodeNotes(cMdfBlock_DG_t* group) {
  GroupRecords* records = group ? recordsOf(group) : nullptr;
  if (records == nullptr || records->notes.logged) return;
  records->notes.logged = true;
  // A note without a refusal tells how the group was read, not why it was not.
  for (const cReason& reason : records->notes.reasons) {
    if (reason.code == cReasonCode_none) {
      ZF_LOGI("%s", reason.text);
    } else {
      ZF_LOGW("%s", reason.text);
    }
  }
}

void cMdfBlock_DG_logSkippedInvalidRecord(cMdfBlock_DG_t* group, const char* channel) {
  GroupRecords* records = group ? recordsOf(group) : nullptr;
  if (records == nullptr || records->notes.invalidSkipLogged) return;
  records->notes.invalidSkipLogged = true;
  ZF_LOGW("%s: records that set channel '%s' invalid give no message",
          describeDataGroup(group).c_str(), channel);
}

bool cMdfBlock_DG_isSorted(const cMdfBlock_DG_t* group) {
  return group != nullptr && group->recordIdSize == 0 && group->channelGroups.size() == 1;
}
