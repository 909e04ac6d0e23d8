// The check cMdf_open makes against the inflate limits, before anything is
// inflated: the lengths that the file's ##DZ blocks state.
#include "mdf/cMdfInflateCheck.h"

#include <unordered_set>
#include <vector>

#include "velquin/cMdf.h"
#include "velquin/cMdfBlockHeader.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_DZ.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfInflateLimits.h"
#include "velquin/cMdfRecordBytes.h"
#include "velquin/cReason.h"

namespace {

// Every block a data group's data link or a channel's signal-data link
// leads to, each once.
std::vector<const cMdfBlock_t*> storageOf(const cMdfBlock_HD_t* header) {
  std::vector<const cMdfBlock_t*> storage;
  // Serves as the stack of channels still to visit, so nested compositions are walked by the loop
  // below and not by recursion.
  std::vector<const cMdfBlock_CN_t*> channels;
  for (const cMdfBlockRef& group : header->dataGroups) {
    const auto* dg = static_cast<const cMdfBlock_DG_t*>(group.get());
    storage.push_back(dg->data.get());
    for (const cMdfBlockRef& channelGroup : dg->channelGroups) {
      for (const cMdfBlockRef& channel :
           static_cast<const cMdfBlock_CG_t*>(channelGroup.get())->channels) {
        channels.push_back(cMdfBlock_t_to_cMdfBlock_CN_t(channel.get()));
      }
    }
  }
  // Remembers channels, not their data blocks: a channel reached by two paths adds its data once,
  // and a composition that leads back to itself still ends the walk.
  std::unordered_set<const cMdfBlock_CN_t*> seen;
  while (!channels.empty()) {
    const cMdfBlock_CN_t* channel = channels.back();
    channels.pop_back();
    if (!channel || !seen.insert(channel).second) continue;
    // A channel without signal data puts a null here, as a data group without data does above;
    // cMdfRecordBytes_parts adds nothing for it.
    storage.push_back(channel->data.get());
    for (const cMdfBlockRef& member : channel->composition) {
      channels.push_back(cMdfBlock_t_to_cMdfBlock_CN_t(member.get()));
    }
  }
  return storage;
}

// Returns what cReason_setBlock returns, which is false, so callers can record the cause and fail
// in one statement.
bool refuse(const cMdfBlock_t* block, const char* cause, uint64_t limit) {
  return cReason_setBlock(cReasonCode_limit, cMdfBlockType_id(block->header.type), block->offset,
                          "%s (%llu bytes)", cause, static_cast<unsigned long long>(limit));
}

}  // namespace

// A walk inflates a block at every place a list names it, so a list naming
// one block many times costs that many inflations: each reference counts.
bool cMdf_withinInflateLimits(const cMdfBlock_HD_t* header, cMdfInflateLimits limits) {
  if (!header) return true;
  uint64_t total = 0;
  for (const cMdfBlock_t* storage : storageOf(header)) {
    std::vector<const cMdfBlock_t*> parts;
    // Unfolds a list into the blocks it names, repeats included; a block that is no list comes
    // back as its own single part.
    cMdfRecordBytes_parts(storage, &parts);
    for (const cMdfBlock_t* part : parts) {
      const cMdfBlock_DZ_t* dz = cMdfBlock_t_to_cMdfBlock_DZ_t(part);
      if (!dz) continue;
      if (dz->originalLength > limits.blockBytes) {
        return refuse(dz, "its stated length is above the inflate limit of one block",
                      limits.blockBytes);
      }
      // Total never exceeds totalBytes, so this subtraction cannot wrap, while adding a huge
      // stated length to total could. With a limit of 100 and 70 counted, a block of 40 is refused
      // because only 30 are left.
      if (dz->originalLength > limits.totalBytes - total) {
        // The refusal names the storage block, so the text has to tell a list that pulls the block
        // in from the compressed block itself.
        const bool listed = storage != part;
        return refuse(storage,
                      listed ? "with it the compressed blocks it lists (each time it lists "
                               "them) state more bytes than the inflate limit of a file"
                             : "with it the file's compressed blocks state more bytes than the "
                               "inflate limit of a file",
                      limits.totalBytes);
      }
      total += dz->originalLength;
    }
  }
  return true;
}

extern "C" bool cMdf_checkInflateLimits(const cMdf* file, cMdfInflateLimits limits) {
  // Drops the reason of an earlier call, so one found after a false result belongs to this check.
  cReason_clear();
  const cMdfBlock_ID_t* identification =
      file ? carc_cMdfBlock_to_cMdfBlock_ID_t(file->root) : nullptr;
  // Without a file, identification or header block this stays null, and the check passes with
  // nothing to count.
  const cMdfBlock_HD_t* header =
      identification ? cMdfBlock_t_to_cMdfBlock_HD_t(identification->headerBlock.get()) : nullptr;
  return cMdf_withinInflateLimits(header, limits);
}
