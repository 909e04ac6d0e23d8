#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "mdf/cMdfBlock_kinds.h"
#include "mdf/cMdfBlock_refuse.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cSerializer.h"
#include "velquin/zf_log.h"

namespace {

using Entry = cMdfBlockCache::Entry;
using Phase = cMdfBlockCache::Phase;

bool markFailed(cMdfBlockCache* cache) {
  cache->failed = true;
  return false;
}

// Seeks, reads the header and constructs an empty block of its kind.
carc_cMdfBlock constructAt(cIO_s* stream, uint64_t offset, cMdfBlockHeader* header) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    return cReason_setBlock(cReasonCode_malformed, "block", offset, "beyond the end of the file"),
           carc_cMdfBlock{};
  }
  const int64_t position = static_cast<int64_t>(offset);
  if (cIO_seek(stream, position, cIO_seekDirection_start) != position) {
    return cReason_setBlock(cReasonCode_malformed, "block", offset, "beyond the end of the file"),
           carc_cMdfBlock{};
  }
  cMdfBlockHeader* loaded = cMdfBlockHeader_load(stream);
  if (!loaded) return {};
  *header = *loaded;
  cMdfBlockHeader_dtor(loaded);
  // The identification block exists only at 0 and the header block only at
  // 64: reached through any other link, neither is a valid target, and the
  // tree could not be saved (their writers insist on those offsets).
  if ((header->type == cMdfBlockType_ID && offset != 0) ||
      (header->type == cMdfBlockType_HD && offset != 64)) {
    return cMdfBlock_refuseAt(header->type, offset, cReasonCode_malformed,
                              "not valid at this offset"),
           carc_cMdfBlock{};
  }
  cMdfBlock_t* block = cMdfBlock_constructKind(header->type);
  if (!block) {
    ZF_LOGE("Could not parse block at offset %lu", static_cast<unsigned long>(offset));
    return cMdfBlock_refuseAt(header->type, offset, cReasonCode_unsupported, "kind not read"),
           carc_cMdfBlock{};
  }
  block->offset = offset;
  return carc_cMdfBlock_from_ptr(block);
}

uint64_t readNextSibling(cIO_s* stream, const cMdfBlock_t* block, const cMdfBlockHeader& header) {
  if (!block->vtable->chained || header.linkCount == 0) return cMdfBlock_noLink;
  const int64_t linkAt = static_cast<int64_t>(block->offset) + cMdfBlockHeader_size;
  cIO_seek(stream, linkAt, cIO_seekDirection_start);
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  uint64_t link = 0;
  // A failing read ends the walk here; the member's own load reports it.
  if (!cSerializer_readU64(&serializer, &link) || link == 0) return cMdfBlock_noLink;
  return link;
}

// For a kind's load that failed without saying why: most often the block
// runs past the end of a file cut short.
void refuseUnread(cIO_s* stream, const cMdfBlock_t* block) {
  const int64_t size = cIO_getSize(stream);
  if (size >= 0 && block->offset <= static_cast<uint64_t>(size) &&
      block->header.length > static_cast<uint64_t>(size) - block->offset) {
    cMdfBlock_refuse(block, cReasonCode_io, "its %" PRIu64 " bytes run past the end of the file",
                     block->header.length);
  }
  cMdfBlock_refuse(block, cReasonCode_malformed, "could not be read");
}

// The kinds a list of data blocks holds: a member that lies behind the end
// of the file (a file cut short) is left out with the members behind it,
// and so are the lists chained behind it, instead of failing the file.
// Links that may lead to other kinds are left empty only where the kind
// asks for it (a data group's data link), saying what was left out.
constexpr cMdfBlockKinds kListedKinds = cMdfBlockKinds_of(cMdfBlockType_DT) |
                                        cMdfBlockKinds_of(cMdfBlockType_SD) |
                                        cMdfBlockKinds_of(cMdfBlockType_DZ);

// Blocks that give nothing when cut: a compressed block inflates to
// nothing, and a list names blocks that are gone.
bool isLeftOutWhenCut(cMdfBlockType_t type) {
  return type == cMdfBlockType_DZ || type == cMdfBlockType_DL || type == cMdfBlockType_HL;
}

bool refuseCycle(uint64_t offset) {
  return cReason_setBlock(cReasonCode_malformed, "block", offset, "its links form a cycle");
}

bool isAllowed(const cMdfBlock_t* block, cMdfBlockKinds allowed) {
  if (cMdfBlockKinds_of(block->header.type) & allowed) return true;
  ZF_LOGE("Unexpected %s block at offset 0x%llx", cMdfBlockType_id(block->header.type),
          static_cast<unsigned long long>(block->offset));
  return cMdfBlock_refuse(block, cReasonCode_malformed,
                          "a link leads here from a block of another kind");
}

// One place in the walk: an open block whose named links are followed in
// order, or a chain whose members are loaded from the last to the first (as
// a recursion along the next links would finish them).
struct Frame {
  Entry* block;            // null in a chain's frame
  cdeq_cMdfBlockP* chain;  // a chain's frame: its list, members [0, next) still to load
  cMdfBlockType_t memberKind;
  size_t first;  // a block's frame: its requests are [first, end)
  size_t next;
  size_t end;
};

// Loads the blocks reached from one link with an explicit stack instead of
// recursion: however deep or long the links run, the call stack stays flat.
// A block is open from its own load until every block it links is loaded;
// a link reaching an open block closes a cycle of owners.
class TreeLoad {
 public:
  TreeLoad(cIO_s* stream, cMdfBlockCache* cache)
      : stream_(stream), cache_(cache), streamSize_(cIO_getSize(stream)) {}

  bool follow(const cMdfBlockLinkRequest& request) {
    const bool ok = (request.slot ? followSingle(request) : followChain(request)) && run();
    if (!ok) {
      cache_->requested.clear();
      markFailed(cache_);
    }
    return ok;
  }

 private:
  bool run() {
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (!frame.block) {
        if (frame.next == 0) {
          frames_.pop_back();
          continue;
        }
        const cMdfBlockType_t memberKind = frame.memberKind;
        const cMdfBlock_t* member = (*frame.chain)[--frame.next].get();
        Entry& entry = cache_->blocks.find(member->offset)->second;
        if (entry.phase == Phase::listed && !open(&entry, true)) return false;
        // Checked once its own bytes are read: a member that cannot even be
        // read says so first.
        if (memberKind != cMdfBlockType_none && entry.header.type != memberKind) {
          return cMdfBlock_refuse(member, cReasonCode_malformed, "in a chain of %s blocks",
                                  cMdfBlockType_id(memberKind));
        }
      } else if (frame.next == frame.end) {
        if (!close()) return false;
      } else {
        const cMdfBlockLinkRequest request = cache_->requested[frame.next++];
        if (!(request.slot ? followSingle(request) : followChain(request))) return false;
      }
    }
    return true;
  }

  // Runs the kind's load, which names the links the frame then follows.
  bool open(Entry* entry, bool inChain) {
    cMdfBlock_t* block = entry->block.get;
    entry->phase = Phase::open;
    const uint64_t start =
        block->offset + (entry->header.type == cMdfBlockType_ID ? 0 : cMdfBlockHeader_size);
    cIO_seek(stream_, static_cast<int64_t>(start), cIO_seekDirection_start);
    const size_t first = cache_->requested.size();
    if (!block->vtable || !block->vtable->load ||
        !block->vtable->load(block, stream_, cache_, &entry->header, inChain)) {
      refuseUnread(stream_, block);
      return false;
    }
    if (cache_->failed) return false;
    frames_.push_back({entry, nullptr, cMdfBlockType_none, first, first, cache_->requested.size()});
    return true;
  }

  // Every link of the top block is loaded: its last checks, then it is done.
  bool close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    cache_->requested.resize(frame.first);
    cMdfBlock_t* block = frame.block->block.get;
    if (block->vtable->finish && !block->vtable->finish(block)) {
      return cMdfBlock_refuse(block, cReasonCode_malformed, "could not be read");
    }
    frame.block->phase = Phase::loaded;
    return true;
  }

  bool followSingle(const cMdfBlockLinkRequest& request) {
    auto found = cache_->blocks.find(request.offset);
    if (found != cache_->blocks.end()) {
      Entry& entry = found->second;
      if (entry.phase == Phase::open) return refuseCycle(request.offset);
      if (!isAllowed(entry.block.get, request.allowed)) return false;
      *request.slot = cMdfBlockRef::adopt(carc_cMdfBlock_clone(entry.block));
      // A member of a chain whose load has not started (a channel's values
      // in a VLSD group listed before the channel's own group): loaded now,
      // and its chain then only finds it loaded.
      return entry.phase == Phase::loaded || open(&entry, true);
    }
    cMdfBlockHeader header{};
    cMdfBlockRef block = cMdfBlockRef::adopt(constructAt(stream_, request.offset, &header));
    if (!block && isCutOff(request, request.offset, cMdfBlockType_none, cMdfBlockHeader_size)) {
      return true;
    }
    if (!block || !isAllowed(block.get(), request.allowed)) return false;
    if (isLeftOutWhenCut(header.type) &&
        isCutOff(request, request.offset, header.type, header.length)) {
      *request.slot = cMdfBlockRef();
      return true;
    }
    *request.slot = std::move(block);
    Entry& entry =
        cache_->blocks.emplace(request.offset, Entry{request.slot->handle(), header, Phase::open})
            .first->second;
    return open(&entry, false);
  }

  // Constructs every member of the chain (its next links are read here, not
  // by the members' loads), puts them in the list and leaves their loads to
  // a frame of their own.
  bool followChain(const cMdfBlockLinkRequest& request) {
    auto found = cache_->blocks.find(request.offset);
    if (found != cache_->blocks.end()) {
      switch (found->second.phase) {
        case Phase::open:
          return refuseCycle(request.offset);
        case Phase::listed:
          return cReason_setBlock(cReasonCode_malformed, "block", request.offset,
                                  "in two chains of blocks");
        case Phase::loaded:
          // The save gives every chain member the next link of the chain it
          // is written in, so a second chain holding it would be cut short.
          return cMdfBlock_refuse(found->second.block.get, cReasonCode_malformed,
                                  "in a chain and reached again");
      }
    }
    std::vector<cMdfBlockRef> members;
    for (uint64_t next = request.offset; next != cMdfBlock_noLink;) {
      if (!members.empty() && !isNewMember(next)) return false;
      cMdfBlockHeader header{};
      members.push_back(cMdfBlockRef::adopt(constructAt(stream_, next, &header)));
      const bool constructed = static_cast<bool>(members.back());
      // A list of the chain that runs past the end names blocks that are gone.
      if (!constructed || (request.cutOff && isCutOff(request, next, header.type, header.length))) {
        members.pop_back();
        if (!constructed && !isCutOff(request, next, cMdfBlockType_none, cMdfBlockHeader_size)) {
          return false;
        }
        break;
      }
      cache_->blocks.emplace(next, Entry{members.back().handle(), header, Phase::listed});
      next = readNextSibling(stream_, members.back().get(), header);
    }
    cdeq_cMdfBlockP* list = request.list;
    list->insert(list->begin(), std::make_move_iterator(members.begin()),
                 std::make_move_iterator(members.end()));
    frames_.push_back({nullptr, list, request.memberKind, 0, members.size(), 0});
    return true;
  }

  // Whether the block at offset (of the type and length its header states,
  // or the header alone when it could not be read) lies behind the end of
  // the file where the request may leave it out: a single link to listed
  // data, or a link that says where it was left out (in request.cutOff).
  bool isCutOff(const cMdfBlockLinkRequest& request, uint64_t offset, cMdfBlockType_t type,
                uint64_t length) const {
    const cMdfBlockKinds kinds = request.cutOff ? kListedKinds
                                 : request.slot ? request.allowed
                                                : ~cMdfBlockKinds{0};
    if (!isCutOff(offset, kinds, length)) return false;
    if (request.cutOff) {
      *request.cutOff = {offset, type, length, static_cast<uint64_t>(streamSize_)};
    }
    return true;
  }

  // Whether the length bytes from offset on (a block's header, or all of
  // it) lie behind the end of the file where only data may be: the link is
  // then left empty, counted for the one warning of the whole load.
  bool isCutOff(uint64_t offset, cMdfBlockKinds allowed, uint64_t length) const {
    if ((allowed & ~kListedKinds) != 0 || streamSize_ < 0) return false;
    const uint64_t size = static_cast<uint64_t>(streamSize_);
    if (offset <= size && length <= size - offset) return false;
    cache_->cutOffBlocks++;
    const uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
    if (end > cache_->cutOffEnd) cache_->cutOffEnd = end;
    cReason_clear();
    return true;
  }

  // A chain running into a block met before: back into itself or into a
  // block being loaded is a cycle, into a loaded one a second chain.
  bool isNewMember(uint64_t offset) {
    auto found = cache_->blocks.find(offset);
    if (found == cache_->blocks.end()) return true;
    if (found->second.phase != Phase::loaded) return refuseCycle(offset);
    return cReason_setBlock(cReasonCode_malformed, "block", offset, "in two chains of blocks");
  }

  cIO_s* stream_;
  cMdfBlockCache* cache_;
  int64_t streamSize_;  // -1 when the stream cannot tell
  std::vector<Frame> frames_;
};

}  // namespace

carc_cMdfBlock cMdfBlock_loadAtCommon(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                                      cdeq_cMdfBlockP* list) {
  if (!stream || !cache || offset == cMdfBlock_noLink || cache->failed) return {};
  cMdfBlockRef single;
  const size_t listed = list ? list->size() : 0;
  bool ok = false;
  try {
    constexpr cMdfBlockKinds kAnyKind = ~cMdfBlockKinds{0};
    ok = TreeLoad(stream, cache)
             .follow({offset, list ? nullptr : &single, list, kAnyKind, cMdfBlockType_none});
  } catch (...) {
    cache->requested.clear();
    markFailed(cache);
    cReason_set(cReasonCode_memory, "out of memory while loading the block tree");
  }
  if (!list) return ok ? single.release() : carc_cMdfBlock{};
  if (!ok) {
    // Nothing of a failed load stays in the caller's list.
    list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(list->size() - listed));
    return {};
  }
  return list->front().handle();
}

bool cMdfBlock_loadLinks(cIO_s* stream, const cMdfBlockHeader* header, cMdfBlockLinks* links) {
  if (!stream || !header || !links) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  // Grows only as links actually arrive, so a hostile count costs nothing.
  for (uint64_t i = 0; i < header->linkCount; ++i) {
    uint64_t link = 0;
    if (!cSerializer_readU64(&serializer, &link)) break;
    try {
      links->push_back(link == 0 ? cMdfBlock_noLink : link);
    } catch (...) {
      return false;
    }
  }
  return links->size() == header->linkCount;
}

bool cMdfBlock_loadOwnLinks(cMdfBlock_t* block, cIO_s* stream, const cMdfBlockHeader* header,
                            uint64_t linkCount, cMdfBlockLinks* links, int64_t* fields) {
  if (!header || !fields) return false;
  // The stream stands just behind the header: the block starts 24 bytes back.
  const uint64_t offset = static_cast<uint64_t>(cIO_tell(stream)) - cMdfBlockHeader_size;
  if (header->linkCount != linkCount) {
    return cMdfBlock_refuseAt(header->type, offset, cReasonCode_unsupported,
                              "%" PRIu64 " links where the reader knows %" PRIu64,
                              header->linkCount, linkCount);
  }
  if (block) block->header = *header;
  if (!cMdfBlock_loadLinks(stream, header, links)) {
    return cMdfBlock_refuseAt(header->type, offset, cReasonCode_io, "the file ends in its links");
  }
  *fields = cIO_tell(stream);
  return true;
}

bool cMdfBlock_loadOwnLinksAtLeast(cMdfBlock_t* block, cIO_s* stream, const cMdfBlockHeader* header,
                                   uint64_t linkCount, cMdfBlockLinks* links, int64_t* fields) {
  if (!header || !fields) return false;
  const uint64_t offset = static_cast<uint64_t>(cIO_tell(stream)) - cMdfBlockHeader_size;
  if (header->linkCount < linkCount) {
    return cMdfBlock_refuseAt(header->type, offset, cReasonCode_malformed,
                              "%" PRIu64 " links where the kind has at least %" PRIu64,
                              header->linkCount, linkCount);
  }
  if (block) block->header = *header;
  if (!cMdfBlock_loadLinks(stream, header, links)) {
    return cMdfBlock_refuseAt(header->type, offset, cReasonCode_io, "the file ends in its links");
  }
  *fields = cIO_tell(stream);
  return true;
}

bool cMdfBlock_loadAt(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                      cdeq_cMdfBlockP* list) {
  if (!list) {
    // Nobody would hold the block: refuse instead of leaking it.
    if (cache && offset != cMdfBlock_noLink) cache->failed = true;
    return false;
  }
  return cMdfBlock_loadAtCommon(stream, offset, cache, list).get != nullptr;
}

carc_cMdfBlock cMdfBlock_loadAtSingle(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache) {
  return cMdfBlock_loadAtCommon(stream, offset, cache, nullptr);
}

bool cMdfBlock_followLink(cMdfBlockCache* cache, uint64_t offset, cMdfBlockRef* slot,
                          cMdfBlockKinds allowed, cMdfBlockCutOff* cutOff) {
  if (offset == cMdfBlock_noLink) return true;
  if (!slot || !cache) return false;
  try {
    cache->requested.push_back({offset, slot, nullptr, allowed, cMdfBlockType_none, cutOff});
  } catch (...) {
    return markFailed(cache);
  }
  return true;
}

bool cMdfBlock_followChain(cMdfBlockCache* cache, uint64_t offset, cdeq_cMdfBlockP* list,
                           cMdfBlockType_t memberKind, cMdfBlockCutOff* cutOff) {
  if (offset == cMdfBlock_noLink) return true;
  if (!list || !cache) return false;
  try {
    cache->requested.push_back({offset, nullptr, list, 0, memberKind, cutOff});
  } catch (...) {
    return markFailed(cache);
  }
  return true;
}

bool cMdfBlock_checkNextLink(const cMdfBlock_t* block, uint64_t offset, bool inChain) {
  if (inChain || offset == cMdfBlock_noLink) return true;
  return cMdfBlock_refuse(block, cReasonCode_malformed, "names a next block outside any chain");
}

bool cMdfBlock_isBlockAt(cIO_s* stream, uint64_t offset, cMdfBlockType_t type) {
  char id[4];
  const char* wanted = cMdfBlockType_id(type);
  return offset != cMdfBlock_noLink && offset <= INT64_MAX && std::strlen(wanted) == sizeof id &&
         cIO_seek(stream, static_cast<int64_t>(offset), cIO_seekDirection_start) ==
             static_cast<int64_t>(offset) &&
         cIO_read(stream, id, sizeof id) == sizeof id && std::memcmp(id, wanted, sizeof id) == 0;
}

bool cMdfBlock_loadReference(uint64_t offset, cMdfBlockCache* cache, cMdfBlockReference* reference,
                             cMdfBlockKinds allowed) {
  reference->offset = offset;
  if (offset == cMdfBlock_noLink) return true;
  try {
    cache->references.push_back({reference, allowed});
  } catch (...) {
    return markFailed(cache);
  }
  return true;
}

bool cMdfBlock_resolveReferences(cMdfBlockCache* cache) {
  for (const cMdfBlockCache::PendingReference& pending : cache->references) {
    cMdfBlockReference* reference = pending.reference;
    auto found = cache->blocks.find(reference->offset);
    if (found == cache->blocks.end()) {
      // Nothing of the tree lies there (or a link this reader does not
      // follow): the reference names nothing a save could keep.
      reference->offset = cMdfBlock_noLink;
      continue;
    }
    const cMdfBlockType_t type = found->second.block.get->header.type;
    if ((cMdfBlockKinds_of(type) & pending.allowed) == 0) {
      ZF_LOGE("Unexpected %s block at offset 0x%llx", cMdfBlockType_id(type),
              static_cast<unsigned long long>(reference->offset));
      return cMdfBlock_refuse(found->second.block.get, cReasonCode_malformed,
                              "a reference leads here from a block of another kind");
    }
  }
  return true;
}

extern "C" {

carc_cMdfBlock cMdfBlock_loadTree(cIO_s* stream) {
  if (!stream) return {};
  try {
    cMdfBlockCache cache;
    cMdfBlockRef id = cMdfBlockRef::adopt(cMdfBlock_loadAtSingle(stream, 0, &cache));
    if (id && id->header.type != cMdfBlockType_ID) {
      cReason_set(cReasonCode_notMdf, "no MDF identification block at offset 0: found a %s block",
                  cMdfBlockType_id(id->header.type));
    }
    if (!id || id->header.type != cMdfBlockType_ID || cache.failed) return {};
    cMdfBlockRef hd = cMdfBlockRef::adopt(cMdfBlock_loadAtSingle(stream, 64, &cache));
    if (hd && hd->header.type != cMdfBlockType_HD) {
      cMdfBlock_refuse(hd.get(), cReasonCode_malformed, "the header block (##HD) belongs here");
    }
    if (!hd || hd->header.type != cMdfBlockType_HD || cache.failed) return {};
    if (!cMdfBlock_resolveReferences(&cache)) return {};
    // The data groups say what each of them lost; this is the whole of it.
    if (cache.cutOffBlocks > 0) {
      ZF_LOGD("The file is cut short: it ends at byte %" PRId64 ", and %" PRIu64
              " data blocks lie behind that, stated to byte %" PRIu64
              ": the records in them are left out",
              cIO_getSize(stream), cache.cutOffBlocks, cache.cutOffEnd);
    }
    cMdfBlock_ID_t* identification = cMdfBlock_t_to_cMdfBlock_ID_t_mut(id.get());
    identification->headerBlock = std::move(hd);
    identification->dataBlocksCutOff = cache.cutOffBlocks;
    return id.release();
  } catch (...) {
    cReason_set(cReasonCode_memory, "out of memory while loading the block tree");
    return {};
  }
}

}  // extern "C"
