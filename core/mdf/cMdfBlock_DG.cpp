#include "velquin/cMdfBlock_DG.h"

#include <unordered_set>
#include <vector>

#include "mdf/cMdfBlockKind.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfRecordBytes.h"
#include "velquin/zf_log.h"

namespace {

using K = cMdfBlock_DG_t;

// The VLSD channel group a channel takes its values from holds them among
// this data group's records, so it must be a group of this data group: a
// save writes the link only to a group it has placed when the channel is
// written, and the group of another data group may come after it. A channel
// in a VLSD group has no records of its own to take values for.
bool valueGroupsAreOwn(K* dg) {
  struct Pending {
    const cMdfBlock_CN_t* channel;
    bool inVlsdGroup;
  };
  std::unordered_set<const cMdfBlock_t*> own;
  std::vector<Pending> channels;
  for (const cMdfBlockRef& group : dg->channelGroups) {
    own.insert(group.get());
    const auto* cg = static_cast<const cMdfBlock_CG_t*>(group.get());
    for (const cMdfBlockRef& channel : cg->channels) {
      channels.push_back({static_cast<const cMdfBlock_CN_t*>(channel.get()), cg->vlsd});
    }
  }
  while (!channels.empty()) {
    const Pending pending = channels.back();
    channels.pop_back();
    const cMdfBlock_t* data = pending.channel->data.get();
    if (data && data->header.type == cMdfBlockType_CG) {
      if (!own.count(data)) {
        ZF_LOGE("##CG at offset 0x%llx: VLSD channel group of another data group",
                static_cast<unsigned long long>(data->offset));
        return cMdfBlock_refuse(data, cReasonCode_malformed, "VLSD group of another data group");
      }
      if (pending.inVlsdGroup) {
        ZF_LOGE(
            "##CG at offset 0x%llx: VLSD channel group holding values of a channel in a VLSD group",
            static_cast<unsigned long long>(data->offset));
        return cMdfBlock_refuse(data, cReasonCode_malformed,
                                "VLSD group for a VLSD group's channel");
      }
    }
    for (const cMdfBlockRef& member : pending.channel->composition) {
      channels.push_back({static_cast<const cMdfBlock_CN_t*>(member.get()), pending.inVlsdGroup});
    }
  }
  return true;
}

// A list or compressed block is saved as the plain block its bytes came from:
// one of signal data here would be written where records belong.
bool holdsRecords(K* dg) {
  const cMdfBlock_t* data = dg->data.get();
  if (!data || cMdfRecordBytes_originalKind(data) == cMdfBlockType_DT) return true;
  return cMdfBlock_refuse(data, cReasonCode_malformed, "signal data where records belong");
}

bool linksAreOwn(K* dg) { return valueGroupsAreOwn(dg) && holdsRecords(dg); }

constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::next(),
    cMdfLink<K>::chain(&K::channelGroups, cMdfBlockType_CG),
    cMdfLink<K>::single(&K::data, cMdfBlockKinds_of(cMdfBlockType_DT) | cMdfBlockKinds_storage)
        .leftOutWhenCut(&K::dataCutOff),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
};
constexpr cMdfField<K> kFields[] = {&K::recordIdSize, cMdfField<K>::skip(7)};
// The record keeps its template header: a saved data group is always the 64
// bytes it writes.
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind{kLinks, std::size(kLinks), kFields, std::size(kFields)};
  kind.keepsTemplateHeader = true;
  kind.afterLinks = linksAreOwn;
  return kind;
}();
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(DG)

extern "C" cMdfBlock_t* cMdfBlock_DG_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_DG_t>(cMdfBlockType_DG, &kTable);
}
