#include <climits>
#include <new>

#include "decode/decodePlan.h"
#include "velquin/cMdfBlock_CG_rules.h"
#include "velquin/cMdfBlock_SI.h"
#include "velquin/cMdfRecordAccess.h"

namespace {

constexpr int kSourceClassBus = 2;

// Record ids are read as little-endian integers of these widths only; any
// other width cannot be told apart from the record bytes behind it.
bool isReadableRecordIdSize(uint8_t size) {
  return size == 0 || size == 1 || size == 2 || size == 4 || size == 8;
}

bool hasBusSource(const cMdfBlock_CG_t* group) {
  const cMdfBlock_SI_t* source = cMdfBlock_t_to_cMdfBlock_SI_t(group->acquisitionSource.get());
  return source != nullptr && cMdfBlock_SI_getType(source) == kSourceClassBus;
}

// False for a group whose records cannot be described (longer than a record
// length can say): records with its id then end the walk.
bool describe(cMdfBlock_CG_t* group, cMdfRecordInfo* info) {
  cMdfRecordInfo_init(info);
  info->recordId = group->recordId;
  if (cMdfBlock_CG_isVLSD(group)) {
    info->recordLength = -1;
    return true;
  }
  const uint64_t length = uint64_t{group->dataBytes} + group->invalidationBytes;
  if (length > INT32_MAX) return false;
  info->recordLength = static_cast<int32_t>(length);
  info->rules = cMdfBlock_CG_getDecodingRules(group);
  info->decoder = cMdfDecoders_decodeGeneric;
  info->messageType = cMdfRecord_type_Generic;
  info->plan = velquin::decode::buildDecodePlan(*info->rules, length);
  if (hasBusSource(group)) {
    cMdfDecoderFn decoder;
    uint32_t type;
    if (getOptimalDecoder(info->rules, &decoder, &type)) {
      info->decoder = decoder;
      info->messageType = static_cast<cMdfRecord_type>(type);
    }
  }
  return true;
}

}  // namespace

void cMdfBlock_DG_updateRecordMap(cMdfBlock_DG_t* group) {
  if (group == nullptr) return;
  cMdfRecordMap& map = group->recordMap;
  map.clear();
  if (!isReadableRecordIdSize(group->recordIdSize)) return;

  // Without record ids every record is taken for one channel group: the
  // first one that holds fixed-length records (several in a sorted data
  // group is not a valid file; the first is what a writer would fill).
  bool haveSortedChoice = false;
  cMdfRecordInfo sortedChoice;
  cMdfRecordInfo_init(&sortedChoice);
  try {
    for (const cMdfBlockRef& handle : group->channelGroups) {
      cMdfBlock_CG_t* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t_mut(handle.get());
      if (channelGroup == nullptr) continue;
      cMdfRecordInfo info;
      if (!describe(channelGroup, &info)) continue;
      map.emplace(info.recordId, info);
      if (!haveSortedChoice && info.recordLength >= 0) {
        sortedChoice = info;
        haveSortedChoice = true;
      }
    }
    if (group->recordIdSize == 0) {
      map.clear();
      // Records of 0 bytes without an id would never move the walk forward.
      if (haveSortedChoice && sortedChoice.recordLength > 0) map.emplace(0, sortedChoice);
    }
  } catch (const std::bad_alloc&) {
    map.clear();
  }
}

bool cMdfBlock_DG_isSorted(const cMdfBlock_DG_t* group) {
  return group != nullptr && group->recordIdSize == 0 && group->channelGroups.size() == 1;
}
