#include "velquin/cMdfDecodeRule_derive.h"

#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velquin/cCanMsg.h"
#include "velquin/cMdfBlock_CC.h"
#include "velquin/cMdfBlock_TX.h"
#include "velquin/cReason.h"
#include "velquin/zf_log.h"

namespace {

using Visited = std::unordered_set<const cMdfBlock_CN_t*>;

// Channel types and the sync type as the file stores them.
constexpr uint8_t kFileTypeMaster = 2;
constexpr uint8_t kFileTypeVirtualMaster = 3;
constexpr uint8_t kFileTypeVirtualData = 6;
constexpr uint8_t kSyncTime = 1;
// Channel flags: the channel's values have an invalidation bit.
constexpr uint32_t kFlagInvalidationBit = 1u << 1;
// Where a group's invalidation bytes begin, in bits into its records; none
// when its records have none (or the caller does not know the group).
constexpr uint64_t kNoInvalidationBytes = UINT64_MAX;

bool isVirtual(const cMdfBlock_CN_t* channel) {
  return channel->channelTypeRaw == kFileTypeVirtualMaster ||
         channel->channelTypeRaw == kFileTypeVirtualData;
}

bool isTimeMaster(const cMdfBlock_CN_t* channel) {
  return (channel->channelTypeRaw == kFileTypeMaster ||
          channel->channelTypeRaw == kFileTypeVirtualMaster) &&
         channel->syncType == kSyncTime;
}

void setValueKind(cMdfDecodeRule* rule, const cMdfBlock_CN_t* channel) {
  switch (cMdfBlock_CN_getDataType(channel)) {
    case cMdfDataType_uintLE:
      rule->valueKind = cMdfValueKind_unsigned;
      rule->littleEndian = true;
      break;
    case cMdfDataType_uintBE:
      rule->valueKind = cMdfValueKind_unsigned;
      rule->littleEndian = false;
      break;
    case cMdfDataType_floatLE:
      rule->valueKind = cMdfValueKind_float;
      rule->littleEndian = true;
      break;
    case cMdfDataType_floatBE:
      rule->valueKind = cMdfValueKind_float;
      rule->littleEndian = false;
      break;
    case cMdfDataType_byteArray:
      rule->valueKind = cMdfValueKind_byteArray;
      rule->littleEndian = true;
      break;
    default:
      // The file's own type and where the channel lies, not the reader's code.
      char name[128];
      cReason_escape(name, sizeof name, rule->name.data(), rule->name.size());
      ZF_LOGW(
          "Unsupported channel data type: %u (%s) of ##CN at offset 0x%llx ('%s'): read as "
          "an unsigned big-endian value",
          unsigned{channel->dataTypeRaw}, cMdfBlock_CN_dataTypeName(channel->dataTypeRaw),
          static_cast<unsigned long long>(channel->offset), name);
      rule->unsupportedDataType = true;
      break;
  }
}

// A channel whose values a record may flag invalid (a frame's composed
// channel, or one of its fields): a rule that reads the flag, so that such a
// record gives no message, as asammdf drops it.
void appendInvalidation(const cMdfBlock_CN_t* channel, uint64_t invalidationStart,
                        cMdfDecodeRule_vector* rules) {
  if ((channel->flags & kFlagInvalidationBit) == 0 || invalidationStart == kNoInvalidationBytes) {
    return;
  }
  cMdfDecodeRule rule;
  cMdfDecodeRule_init(&rule);
  rule.name = std::string(cMdfBlock_getText(channel->name.get()));
  rule.bitOffset = invalidationStart + channel->invalidationBitPosition;
  rule.bitCount = 1;
  rule.valueKind = cMdfValueKind_unsigned;
  rule.littleEndian = true;
  rule.invalidates = true;
  rules->push_back(std::move(rule));
}

void appendLeaf(const cMdfBlock_CN_t* channel, uint64_t invalidationStart,
                cMdfDecodeRule_vector* rules) {
  if (channel->array) return;  // its values form a matrix, not one value
  cMdfDecodeRule rule;
  cMdfDecodeRule_init(&rule);
  try {
    rule.name = std::string(cMdfBlock_getText(channel->name.get()));
  } catch (const std::bad_alloc&) {
    return;
  }
  cMdfDecodeRule_mapName(&rule);
  if (isTimeMaster(channel)) {
    rule.field = cMdfDecodeRuleField_Timestamp;
    rule.timeMaster = true;
  }
  rule.bitOffset =
      uint64_t{cMdfBlock_CN_getByteOffset(channel)} * 8 + cMdfBlock_CN_getBitOffset(channel);
  rule.bitCount = cMdfBlock_CN_getBitLength(channel);
  rule.fileDataType = channel->dataTypeRaw;
  if (isVirtual(channel)) {
    // No bits to read, whatever type and size the channel states.
    rule.fromRecordIndex = true;
    rule.valueKind = cMdfValueKind_unsigned;
    rule.littleEndian = true;
  } else {
    setValueKind(&rule, channel);
  }
  rule.conversion =
      cMdfBlock_CC_toConversionRule(cMdfBlock_t_to_cMdfBlock_CC_t(channel->conversion.get()));
  if (cMdfBlock_CN_getChannelType(channel) == cMdfChannelType_VLSD) {
    rule.variableLengthSource = channel->data.get();
  }
  const bool decoded = rule.field != cMdfDecodeRuleField_none;
  try {
    rules->push_back(std::move(rule));
  } catch (const std::bad_alloc&) {
    cMdfDecodeRule_drop(&rule);
    return;
  }
  if (decoded) appendInvalidation(channel, invalidationStart, rules);
}

// Depth-first without recursion: the nesting of compositions comes from the
// file and must not decide how deep the stack grows.
void appendChannel(const cMdfBlock_CN_t* channel, uint64_t invalidationStart,
                   cMdfDecodeRule_vector* rules, Visited* visited) {
  if (channel == nullptr || !visited->insert(channel).second) return;
  if (channel->composition.empty()) {
    appendLeaf(channel, invalidationStart, rules);
    return;
  }
  appendInvalidation(channel, invalidationStart, rules);
  std::vector<std::pair<const cdeq_cMdfBlockP*, size_t>> pending;
  pending.emplace_back(&channel->composition, 0);
  while (!pending.empty()) {
    auto& [list, next] = pending.back();
    if (next == list->size()) {
      pending.pop_back();
      continue;
    }
    const cMdfBlock_CN_t* component = cMdfBlock_t_to_cMdfBlock_CN_t((*list)[next++].get());
    if (component == nullptr || !visited->insert(component).second) continue;
    if (component->composition.empty()) {
      appendLeaf(component, invalidationStart, rules);
    } else {
      appendInvalidation(component, invalidationStart, rules);
      pending.emplace_back(&component->composition, 0);
    }
  }
}

// A group with a time master by type takes its time from there alone: a
// channel that is merely named "Timestamp" is then one more channel.
void preferTimeMasterByType(cMdfDecodeRule_vector* rules) {
  bool byType = false;
  for (const cMdfDecodeRule& rule : *rules) byType |= rule.timeMaster;
  if (!byType) return;
  for (cMdfDecodeRule& rule : *rules) {
    if (rule.field == cMdfDecodeRuleField_Timestamp && !rule.timeMaster) {
      rule.field = cMdfDecodeRuleField_none;
    }
  }
}

// A bus log may leave a CAN data frame's DataLength out (asammdf's filter
// does, and the DLC alone says it); without a length the payload would come
// out empty. Such a group reads its length from the DLC, through the CAN FD
// table, as a rule of its own; a DLC with a conversion of its own is left as
// it is.
void lengthFromDlcWhereMissing(cMdfDecodeRule_vector* rules) {
  const cMdfDecodeRule* dlc = nullptr;
  bool payload = false;
  for (const cMdfDecodeRule& rule : *rules) {
    if (rule.field == cMdfDecodeRuleField_DataLength) return;
    payload |= rule.field == cMdfDecodeRuleField_DataBytes;
    if (rule.field == cMdfDecodeRuleField_DLC && rule.name.rfind("CAN_DataFrame.", 0) == 0) {
      dlc = &rule;
    }
  }
  if (dlc == nullptr || !payload || dlc->unsupportedDataType ||
      (dlc->conversion.vtable != nullptr && dlc->conversion.vtable->convert != nullptr)) {
    return;
  }
  cMdfConversionRule_valueTable lengths;
  for (uint8_t code = 9; code < 16; ++code) lengths[code] = cCanMsg_dlcToNob(code);
  cMdfDecodeRule length = cMdfDecodeRule_clone(*dlc);
  cMdfConversionRule_drop(&length.conversion);
  length.conversion = cMdfConversionRule_lookupTable(lengths);
  length.field = cMdfDecodeRuleField_DataLength;
  try {
    rules->push_back(std::move(length));
  } catch (const std::bad_alloc&) {
    cMdfDecodeRule_drop(&length);
  }
}

}  // namespace

void cMdfDecodeRule_appendFromChannel(const cMdfBlock_CN_t* channel, cMdfDecodeRule_vector* rules) {
  if (rules == nullptr) return;
  try {
    Visited visited;
    appendChannel(channel, kNoInvalidationBytes, rules, &visited);
  } catch (const std::bad_alloc&) {
  }
}

namespace {

// A channel group's rules, kept in its layer slot; only this file puts state
// there.
struct ChannelGroupRules final : cMdfBlockLayerState {
  cMdfDecodeRule_vector rules;
  ~ChannelGroupRules() override { cMdfBlock_CG_dropRules(&rules); }
};

ChannelGroupRules* rulesOf(const cMdfBlock_CG_t* group) {
  return static_cast<ChannelGroupRules*>(group->layerState.get());
}

void derive(const cMdfBlock_CG_t* group, cMdfDecodeRule_vector* rules) {
  try {
    Visited visited;
    const uint64_t invalidationStart =
        group->invalidationBytes > 0 ? uint64_t{group->dataBytes} * 8 : kNoInvalidationBytes;
    for (const cMdfBlockRef& channel : group->channels) {
      appendChannel(cMdfBlock_t_to_cMdfBlock_CN_t(channel.get()), invalidationStart, rules,
                    &visited);
    }
    preferTimeMasterByType(rules);
    lengthFromDlcWhereMissing(rules);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void cMdfBlock_CG_dropRules(cMdfDecodeRule_vector* rules) {
  for (auto rule = rules->rbegin(); rule != rules->rend(); ++rule) cMdfDecodeRule_drop(&*rule);
  rules->clear();
}

const cMdfDecodeRule_vector* cMdfBlock_CG_decodingRules(const cMdfBlock_CG_t* group) {
  if (group == nullptr) return nullptr;
  if (ChannelGroupRules* state = rulesOf(group)) return &state->rules;
  auto* fresh = new (std::nothrow) ChannelGroupRules;
  if (fresh == nullptr) return nullptr;
  derive(group, &fresh->rules);
  return &static_cast<ChannelGroupRules*>(group->layerState.install(fresh))->rules;
}

cMdfDecodeRule_vector* cMdfBlock_CG_getDecodingRules(cMdfBlock_CG_t* group) {
  if (group == nullptr) return nullptr;
  ChannelGroupRules* state = rulesOf(group);
  if (state == nullptr) {
    auto* fresh = new (std::nothrow) ChannelGroupRules;
    if (fresh == nullptr) return nullptr;
    state = static_cast<ChannelGroupRules*>(group->layerState.install(fresh));
  }
  cMdfBlock_CG_dropRules(&state->rules);
  derive(group, &state->rules);
  return &state->rules;
}
