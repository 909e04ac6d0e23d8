#include <cstdint>
#include <vector>

#include "mdf/cMdfBlock_kinds.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cSerializer.h"
#include "velquin/zf_log.h"

namespace {

// Deep enough for every real tree (channel compositions nest a few levels);
// chains do not count, they are walked in a loop.
constexpr unsigned kMaxDepth = 128;

struct ChainMember {
  uint64_t offset;
  carc_cMdfBlock handle;
  cMdfBlockHeader header;
  bool inList;  // the list holds the reference; `handle` only views it
};

bool markFailed(cMdfBlockCache* cache) {
  cache->failed = true;
  return false;
}

// Seeks, reads the header and constructs an empty block of its kind.
carc_cMdfBlock constructAt(cIO_s* stream, uint64_t offset, cMdfBlockHeader* header) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return {};
  const int64_t position = static_cast<int64_t>(offset);
  if (cIO_seek(stream, position, cIO_seekDirection_start) != position) return {};
  cMdfBlockHeader* loaded = cMdfBlockHeader_load(stream);
  if (!loaded) return {};
  *header = *loaded;
  cMdfBlockHeader_dtor(loaded);
  // The identification block exists only at 0 and the header block only at
  // 64: reached through any other link, neither is a valid target, and the
  // tree could not be saved (their writers insist on those offsets).
  if ((header->type == cMdfBlockType_ID && offset != 0) ||
      (header->type == cMdfBlockType_HD && offset != 64)) {
    return {};
  }
  cMdfBlock_t* block = cMdfBlock_constructKind(header->type);
  if (!block) {
    ZF_LOGE("Could not parse block at offset %lu", static_cast<unsigned long>(offset));
    return {};
  }
  block->offset = offset;
  return carc_cMdfBlock_from_ptr(block);
}

uint64_t readNextSibling(cIO_s* stream, const ChainMember& member) {
  if (!cMdfBlock_kindIsChained(member.header.type) || member.header.linkCount == 0) {
    return cMdfBlock_noLink;
  }
  cIO_seek(stream, static_cast<int64_t>(member.offset) + cMdfBlockHeader_size,
           cIO_seekDirection_start);
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  uint64_t link = 0;
  // A failing read ends the walk here; the member's own load reports it.
  if (!cSerializer_readU64(&serializer, &link) || link == 0) return cMdfBlock_noLink;
  return link;
}

// Constructs the blocks of the chain starting at `offset` (only the first one
// without a list), up to its end. A chain that runs into a block already
// loaded would merge into another chain; see takeCached.
bool collectChain(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache, bool followSiblings,
                  std::vector<ChainMember>* members) {
  for (uint64_t next = offset; next != cMdfBlock_noLink;) {
    if (cache->underLoad.count(next)) return false;  // a cycle
    if (!members->empty() && cache->blocks.count(next)) return false;
    ChainMember member{next, {}, {}, false};
    member.handle = constructAt(stream, next, &member.header);
    if (!member.handle.get) return false;
    members->push_back(member);
    cache->underLoad.insert(next);
    if (!followSiblings) return true;
    next = readNextSibling(stream, member);
  }
  return true;
}

// Restores the caller's pending sibling when a nested chain walk ends.
struct PendingScope {
  explicit PendingScope(cMdfBlockCache* c)
      : cache(c), list(c->pendingList), offset(c->pendingOffset), block(c->pendingBlock) {}
  ~PendingScope() {
    cache->pendingList = list;
    cache->pendingOffset = offset;
    cache->pendingBlock = block;
  }
  cMdfBlockCache* cache;
  cdeq_cMdfBlockP* list;
  uint64_t offset;
  carc_cMdfBlock block;
};

struct DepthScope {
  explicit DepthScope(cMdfBlockCache* c) : cache(c) { ++cache->depth; }
  ~DepthScope() { --cache->depth; }
  cMdfBlockCache* cache;
};

// Runs the kinds' loads from the last member to the first, as a recursion
// along the next links would finish them, and puts each at the list's front.
bool loadMembers(cIO_s* stream, cMdfBlockCache* cache, cdeq_cMdfBlockP* list,
                 std::vector<ChainMember>* members) {
  PendingScope restore(cache);
  for (size_t i = members->size(); i-- > 0;) {
    ChainMember& member = (*members)[i];
    cMdfBlock_t* block = member.handle.get;
    const bool isLast = i + 1 == members->size();
    cache->pendingList = isLast ? nullptr : list;
    cache->pendingOffset = isLast ? cMdfBlock_noLink : (*members)[i + 1].offset;
    cache->pendingBlock = isLast ? carc_cMdfBlock{} : (*members)[i + 1].handle;
    const uint64_t start =
        member.offset + (member.header.type == cMdfBlockType_ID ? 0 : cMdfBlockHeader_size);
    cIO_seek(stream, static_cast<int64_t>(start), cIO_seekDirection_start);
    const bool loaded = block->vtable && block->vtable->load &&
                        block->vtable->load(block, stream, cache, &member.header, list);
    cache->underLoad.erase(member.offset);
    if (!loaded || cache->failed) return markFailed(cache);
    cache->blocks.emplace(member.offset, member.handle);
    if (list) {
      list->push_front(cMdfBlockRef::adopt(member.handle));
      member.inList = true;
    }
  }
  return true;
}

void releaseMembers(cMdfBlockCache* cache, std::vector<ChainMember>* members) {
  for (ChainMember& member : *members) {
    cache->underLoad.erase(member.offset);
    if (!member.inList) carc_cMdfBlock_drop(&member.handle);
  }
}

carc_cMdfBlock loadFresh(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                         cdeq_cMdfBlockP* list) {
  if (cache->depth >= kMaxDepth) {
    markFailed(cache);
    return {};
  }
  DepthScope depth(cache);
  std::vector<ChainMember> members;
  bool ok = false;
  try {
    ok = collectChain(stream, offset, cache, list != nullptr, &members) &&
         loadMembers(stream, cache, list, &members);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    releaseMembers(cache, &members);
    markFailed(cache);
    return {};
  }
  // With a list the first member now lives there; without one the caller
  // takes over the walk's reference.
  return members.front().handle;
}

carc_cMdfBlock takeCached(const carc_cMdfBlock& cached, cMdfBlockCache* cache,
                          cdeq_cMdfBlockP* list) {
  // A block reached again through a chain link would sit in two chains, and
  // a save, which gives every chain member the next link of the chain it is
  // written in, would cut the other chain short. Only single links share.
  if (list) {
    markFailed(cache);
    return {};
  }
  return carc_cMdfBlock_clone(cached);
}

}  // namespace

carc_cMdfBlock cMdfBlock_loadAtCommon(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                                      cdeq_cMdfBlockP* list) {
  if (!stream || !cache || offset == cMdfBlock_noLink || cache->failed) return {};
  if (list && list == cache->pendingList && offset == cache->pendingOffset) {
    cache->pendingList = nullptr;
    return cache->pendingBlock;
  }
  if (cache->underLoad.count(offset)) {
    markFailed(cache);
    return {};
  }
  auto cached = cache->blocks.find(offset);
  if (cached != cache->blocks.end()) return takeCached(cached->second, cache, list);
  return loadFresh(stream, offset, cache, list);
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

bool cMdfBlock_loadLinkInto(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                            cMdfBlockRef* slot, cMdfBlockKinds allowed) {
  if (offset == cMdfBlock_noLink) return true;
  if (!slot || !cache) return false;
  cMdfBlockRef child = cMdfBlockRef::adopt(cMdfBlock_loadAtSingle(stream, offset, cache));
  if (!child) return false;
  if ((cMdfBlockKinds_of(child->header.type) & allowed) == 0) {
    ZF_LOGE("Unexpected %s block at offset %lu", cMdfBlockType_id(child->header.type),
            static_cast<unsigned long>(offset));
    return markFailed(cache);
  }
  *slot = std::move(child);
  return true;
}

bool cMdfBlock_allOfKind(const cdeq_cMdfBlockP& list, cMdfBlockType_t type) {
  for (const cMdfBlockRef& member : list) {
    if (member->header.type != type) return false;
  }
  return true;
}

bool cMdfBlock_loadChainInto(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                             cdeq_cMdfBlockP* list) {
  return offset == cMdfBlock_noLink || cMdfBlock_loadAt(stream, offset, cache, list);
}

extern "C" {

carc_cMdfBlock cMdfBlock_loadTree(cIO_s* stream) {
  if (!stream) return {};
  try {
    cMdfBlockCache cache;
    cMdfBlockRef id = cMdfBlockRef::adopt(cMdfBlock_loadAtSingle(stream, 0, &cache));
    if (!id || id->header.type != cMdfBlockType_ID || cache.failed) return {};
    cMdfBlockRef hd = cMdfBlockRef::adopt(cMdfBlock_loadAtSingle(stream, 64, &cache));
    if (!hd || hd->header.type != cMdfBlockType_HD || cache.failed) return {};
    cMdfBlock_t_to_cMdfBlock_ID_t_mut(id.get())->headerBlock = std::move(hd);
    return id.release();
  } catch (...) {
    return {};
  }
}

}  // extern "C"
