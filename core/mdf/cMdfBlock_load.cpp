#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mdf/cMdfBlock_kinds.h"
#include "mdf/cMdfBlock_refuse.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cSerializer.h"
#include "velquin/zf_log.h"

struct cMdfBlockChainWalk {
  struct Member {
    uint64_t offset;
    carc_cMdfBlock handle;
    cMdfBlockHeader header;
    bool loaded;  // its kind's load finished (possibly early, see loadWaiting)
    bool inList;  // the list holds the reference; `handle` only views it
  };
  std::vector<Member> members;
  cdeq_cMdfBlockP* list = nullptr;
};

namespace {

using ChainMember = cMdfBlockChainWalk::Member;

// Deep enough for every real tree (channel compositions nest a few levels);
// chains do not count, they are walked in a loop.
constexpr unsigned kMaxDepth = 128;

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
                  cMdfBlockChainWalk* walk) {
  std::vector<ChainMember>* members = &walk->members;
  for (uint64_t next = offset; next != cMdfBlock_noLink;) {
    if (cache->underLoad.count(next) || cache->waiting.count(next)) {
      return cReason_setBlock(cReasonCode_malformed, "block", next, "its links form a cycle");
    }
    if (!members->empty() && cache->blocks.count(next)) {
      return cReason_setBlock(cReasonCode_malformed, "block", next, "in two chains of blocks");
    }
    ChainMember member{next, {}, {}, false, false};
    member.handle = constructAt(stream, next, &member.header);
    if (!member.handle.get) return false;
    members->push_back(member);
    cache->waiting.emplace(next, cMdfBlockWaitingMember{walk, members->size() - 1});
    if (!followSiblings) return true;
    next = readNextSibling(stream, member);
  }
  return true;
}

struct DepthScope {
  explicit DepthScope(cMdfBlockCache* c) : cache(c) { ++cache->depth; }
  ~DepthScope() { --cache->depth; }
  cMdfBlockCache* cache;
};

struct UnderLoadScope {
  UnderLoadScope(cMdfBlockCache* c, uint64_t o) : cache(c), offset(o) {
    cache->underLoad.insert(offset);
  }
  ~UnderLoadScope() { cache->underLoad.erase(offset); }
  cMdfBlockCache* cache;
  uint64_t offset;
};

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

// Runs member `index`'s kind load. Its next link is the walk's business: the
// following member is already constructed, loaded or not.
bool loadMember(cIO_s* stream, cMdfBlockCache* cache, cMdfBlockChainWalk* walk, size_t index) {
  ChainMember& member = walk->members[index];
  cache->waiting.erase(member.offset);
  cMdfBlock_t* block = member.handle.get;
  bool loaded = false;
  {
    UnderLoadScope underLoad(cache, member.offset);
    const uint64_t start =
        member.offset + (member.header.type == cMdfBlockType_ID ? 0 : cMdfBlockHeader_size);
    cIO_seek(stream, static_cast<int64_t>(start), cIO_seekDirection_start);
    loaded = block->vtable && block->vtable->load &&
             block->vtable->load(block, stream, cache, &member.header, walk->list);
  }
  if (!loaded) refuseUnread(stream, block);
  if (!loaded || cache->failed) return markFailed(cache);
  cache->blocks.emplace(member.offset, member.handle);
  member.loaded = true;
  return true;
}

// Runs the members' loads from the last to the first, as a recursion along
// the next links would finish them, and puts each at the list's front. A
// member loaded early through a single link only takes its place.
bool loadMembers(cIO_s* stream, cMdfBlockCache* cache, cMdfBlockChainWalk* walk) {
  for (size_t i = walk->members.size(); i-- > 0;) {
    ChainMember& member = walk->members[i];
    if (!member.loaded && !loadMember(stream, cache, walk, i)) return false;
    if (walk->list) {
      walk->list->push_front(cMdfBlockRef::adopt(member.handle));
      member.inList = true;
    }
  }
  return true;
}

void releaseMembers(cMdfBlockCache* cache, cMdfBlockChainWalk* walk) {
  for (ChainMember& member : walk->members) {
    auto waiting = cache->waiting.find(member.offset);
    if (waiting != cache->waiting.end() && waiting->second.walk == walk) {
      cache->waiting.erase(waiting);
    }
    if (!member.inList) carc_cMdfBlock_drop(&member.handle);
  }
}

carc_cMdfBlock loadFresh(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                         cdeq_cMdfBlockP* list) {
  if (cache->depth >= kMaxDepth) {
    cReason_setBlock(cReasonCode_limit, "block", offset, "links nest deeper than %u levels",
                     kMaxDepth);
    markFailed(cache);
    return {};
  }
  DepthScope depth(cache);
  cMdfBlockChainWalk walk;
  walk.list = list;
  bool ok = false;
  try {
    ok = collectChain(stream, offset, cache, list != nullptr, &walk) &&
         loadMembers(stream, cache, &walk);
  } catch (...) {
    ok = cReason_set(cReasonCode_memory, "out of memory while loading the block tree");
  }
  if (!ok) {
    releaseMembers(cache, &walk);
    markFailed(cache);
    return {};
  }
  // With a list the first member now lives there; without one the caller
  // takes over the walk's reference.
  return walk.members.front().handle;
}

// A single link (a channel's data link to a VLSD channel group listed before
// the channel's own group) reached a chain member whose load has not started.
// Loading it now is safe: whatever it reaches that is under load is refused
// as a cycle, so no block comes to own one of its owners. The chain later
// finds the member loaded and only lists it.
carc_cMdfBlock loadWaiting(cIO_s* stream, const cMdfBlockWaitingMember& waiting,
                           cMdfBlockCache* cache) {
  if (cache->depth >= kMaxDepth) {
    cReason_setBlock(cReasonCode_limit, "block", waiting.walk->members[waiting.index].offset,
                     "links nest deeper than %u levels", kMaxDepth);
    markFailed(cache);
    return {};
  }
  DepthScope depth(cache);
  bool ok = false;
  try {
    ok = loadMember(stream, cache, waiting.walk, waiting.index);
  } catch (...) {
    ok = cReason_set(cReasonCode_memory, "out of memory while loading the block tree");
  }
  if (!ok) {
    markFailed(cache);
    return {};
  }
  return carc_cMdfBlock_clone(waiting.walk->members[waiting.index].handle);
}

carc_cMdfBlock takeCached(const carc_cMdfBlock& cached, cMdfBlockCache* cache,
                          cdeq_cMdfBlockP* list) {
  // A block reached again through a chain link would sit in two chains, and
  // a save, which gives every chain member the next link of the chain it is
  // written in, would cut the other chain short. Only single links share.
  if (list) {
    cMdfBlock_refuse(cached.get, cReasonCode_malformed, "in a chain and reached again");
    markFailed(cache);
    return {};
  }
  return carc_cMdfBlock_clone(cached);
}

}  // namespace

carc_cMdfBlock cMdfBlock_loadAtCommon(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                                      cdeq_cMdfBlockP* list) {
  if (!stream || !cache || offset == cMdfBlock_noLink || cache->failed) return {};
  if (cache->underLoad.count(offset)) {
    cReason_setBlock(cReasonCode_malformed, "block", offset, "its links form a cycle");
    markFailed(cache);
    return {};
  }
  auto waiting = cache->waiting.find(offset);
  if (waiting != cache->waiting.end()) {
    // A chain link here would make one chain run into another.
    if (list) {
      cReason_setBlock(cReasonCode_malformed, "block", offset, "in two chains of blocks");
      markFailed(cache);
      return {};
    }
    const cMdfBlockWaitingMember member = waiting->second;
    return loadWaiting(stream, member, cache);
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
  if (!header || !fields || header->linkCount < linkCount) return false;
  if (block) block->header = *header;
  if (!cMdfBlock_loadLinks(stream, header, links)) return false;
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

bool cMdfBlock_loadLinkInto(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                            cMdfBlockRef* slot, cMdfBlockKinds allowed) {
  if (offset == cMdfBlock_noLink) return true;
  if (!slot || !cache) return false;
  cMdfBlockRef child = cMdfBlockRef::adopt(cMdfBlock_loadAtSingle(stream, offset, cache));
  if (!child) return false;
  if ((cMdfBlockKinds_of(child->header.type) & allowed) == 0) {
    ZF_LOGE("Unexpected %s block at offset %lu", cMdfBlockType_id(child->header.type),
            static_cast<unsigned long>(offset));
    cMdfBlock_refuse(child.get(), cReasonCode_malformed,
                     "a link leads here from a block of another kind");
    return markFailed(cache);
  }
  *slot = std::move(child);
  return true;
}

bool cMdfBlock_allOfKind(const cdeq_cMdfBlockP& list, cMdfBlockType_t type) {
  for (const cMdfBlockRef& member : list) {
    if (member->header.type != type) {
      return cMdfBlock_refuse(member.get(), cReasonCode_malformed, "in a chain of %s blocks",
                              cMdfBlockType_id(type));
    }
  }
  return true;
}

bool cMdfBlock_loadChainInto(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                             cdeq_cMdfBlockP* list) {
  return offset == cMdfBlock_noLink || cMdfBlock_loadAt(stream, offset, cache, list);
}

bool cMdfBlock_checkNextLink(const cMdfBlock_t* block, uint64_t offset,
                             const cdeq_cMdfBlockP* list) {
  if (list || offset == cMdfBlock_noLink) return true;
  return cMdfBlock_refuse(block, cReasonCode_malformed, "names a next block outside any chain");
}

bool cMdfBlock_loadChainOfKind(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                               cdeq_cMdfBlockP* list, cMdfBlockType_t type) {
  if (!cMdfBlock_loadChainInto(stream, offset, cache, list)) return false;
  for (const cMdfBlockRef& member : *list) {
    if (member->header.type != type) {
      return cMdfBlock_refuse(member.get(), cReasonCode_malformed, "in a chain of %s blocks",
                              cMdfBlockType_id(type));
    }
  }
  return true;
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
    const cMdfBlockType_t type = found->second.get->header.type;
    if ((cMdfBlockKinds_of(type) & pending.allowed) == 0) {
      ZF_LOGE("Unexpected %s block at offset %lu", cMdfBlockType_id(type),
              static_cast<unsigned long>(reference->offset));
      return cMdfBlock_refuse(found->second.get, cReasonCode_malformed,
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
    cMdfBlock_t_to_cMdfBlock_ID_t_mut(id.get())->headerBlock = std::move(hd);
    return id.release();
  } catch (...) {
    cReason_set(cReasonCode_memory, "out of memory while loading the block tree");
    return {};
  }
}

}  // extern "C"
