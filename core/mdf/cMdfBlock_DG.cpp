#include "velquin/cMdfBlock_DG.h"

#include <unordered_set>
#include <vector>

#include "mdf/cMdfBlock_refuse.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cSerializer.h"
#include "velquin/zf_log.h"

namespace {

enum Link { kNext, kChannelGroups, kData, kComment, kLinkCount };

// The VLSD channel group a channel takes its values from holds them among
// this data group's records, so it must be a group of this data group: a
// save writes the link only to a group it has placed when the channel is
// written, and the group of another data group may come after it. A channel
// in a VLSD group has no records of its own to take values for.
bool valueGroupsAreOwn(const cMdfBlock_DG_t* dg) {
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
        ZF_LOGE("VLSD channel group at offset %lu belongs to another data group",
                static_cast<unsigned long>(data->offset));
        return cMdfBlock_refuse(data, cReasonCode_malformed, "VLSD group of another data group");
      }
      if (pending.inVlsdGroup) {
        ZF_LOGE("VLSD channel group at offset %lu holds values of a channel in a VLSD group",
                static_cast<unsigned long>(data->offset));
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

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          cdeq_cMdfBlockP* list) {
  auto* dg = static_cast<cMdfBlock_DG_t*>(block);
  // The record keeps its template header: a saved data group is always the
  // 64 bytes it writes.
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinks(nullptr, stream, header, kLinkCount, &links, &fields)) return false;
  if (!cMdfBlock_loadChainInto(stream, links[kNext], cache, list)) return false;
  if (!cMdfBlock_loadChainOfKind(stream, links[kChannelGroups], cache, &dg->channelGroups,
                                 cMdfBlockType_CG) ||
      !valueGroupsAreOwn(dg)) {
    return false;
  }
  if (!cMdfBlock_loadLinkInto(stream, links[kData], cache, &dg->data,
                              cMdfBlockKinds_of(cMdfBlockType_DT) | cMdfBlockKinds_storage) ||
      !cMdfBlock_loadLinkInto(stream, links[kComment], cache, &dg->comment,
                              cMdfBlockKinds_textOrMetadata)) {
    return false;
  }
  if (cIO_seek(stream, fields, cIO_seekDirection_start) != fields) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  return cSerializer_readU8(&serializer, &dg->recordIdSize);
}

void place(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  cMdfBlock_placeFixed(block, context);
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next) {
  auto* dg = static_cast<cMdfBlock_DG_t*>(block);
  cMdfBlock_placeOnce(block, context);
  cMdfBlockLinks links(kLinkCount, 0);
  links[kNext] = cMdfBlock_nextLink(next);
  links[kChannelGroups] = cMdfBlock_saveChain(dg->channelGroups, context);
  links[kData] = cMdfBlock_saveLink(dg->data, context);
  links[kComment] = cMdfBlock_saveLink(dg->comment, context);
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, context->stream);
  static const char kReserved[7] = {};
  const bool ok = cSerializer_writeU8(&serializer, &dg->recordIdSize);
  return cSerializer_writeCsview(&serializer, kReserved, sizeof kReserved) && ok;
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_DG_t>, nullptr, place};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(DG)

extern "C" cMdfBlock_t* cMdfBlock_DG_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_DG_t>(cMdfBlockType_DG, &kTable);
}
