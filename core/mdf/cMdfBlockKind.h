#ifndef VELQUIN_CORE_MDF_CMDFBLOCKKIND_H
#define VELQUIN_CORE_MDF_CMDFBLOCKKIND_H

/* One description per block kind: its links (with their role and the kinds
 * each may lead to) and its fields, each bound to a member of the kind's
 * record; generic code loads and saves every kind from it. A kind keeps code
 * of its own only for a real rule, through the hooks. */

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "mdf/cMdfBlock_refuse.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cSerializer.h"

enum class cMdfLinkRole {
  next,       // the next sibling of the chain the block is in (its parent's list)
  chain,      // the head of a chain of one kind, held as a list
  single,     // one block, held as a handle
  reference,  // a block another link owns, held as its offset (see cMdfBlockReference)
  /* The next sibling when the block is loaded in a chain; outside one, the
   * head of the chain behind it, held as a list. */
  nextOrChain,
};

template <class K>
struct cMdfLink {
  cMdfLinkRole role = cMdfLinkRole::single;
  cMdfBlockKinds leadsTo = 0;
  cMdfBlockType_t kind = cMdfBlockType_none;  // a chain's members
  cdeq_cMdfBlockP K::*list = nullptr;
  cMdfBlockRef K::*slot = nullptr;
  cMdfBlockReference K::*reference = nullptr;
  /* Followed only when a block of this kind starts there: a link this
   * reader does not follow to other kinds (the save then writes none). A
   * chain's link with a slot holds such a block in the slot instead. */
  cMdfBlockType_t onlyToKind = cMdfBlockType_none;
  /* Not followed when a block of this kind starts there (the save then
   * writes none). */
  cMdfBlockType_t notToKind = cMdfBlockType_none;
  /* Kinds the link may lead to whose blocks their own chain writes: the
   * save links to such a block when its chain has placed it, and never
   * writes it from here. */
  cMdfBlockKinds writtenByChain = 0;
  /* A data link whose block the loader leaves out when it lies behind the
   * end of a file cut short (a chain: ends in front of it), said in this
   * member. */
  cMdfBlockCutOff K::*cutOff = nullptr;

  static constexpr cMdfLink next() {
    cMdfLink link;
    link.role = cMdfLinkRole::next;
    return link;
  }
  static constexpr cMdfLink chain(cdeq_cMdfBlockP K::*list, cMdfBlockType_t kind) {
    cMdfLink link;
    link.role = cMdfLinkRole::chain;
    link.kind = kind;
    link.list = list;
    return link;
  }
  /* A chain of `kind`, or a single block held in `slot` where a block of
   * `singleKind` starts instead. */
  static constexpr cMdfLink chainOrSingle(cdeq_cMdfBlockP K::*list, cMdfBlockType_t kind,
                                          cMdfBlockRef K::*slot, cMdfBlockType_t singleKind) {
    cMdfLink link = chain(list, kind);
    link.slot = slot;
    link.leadsTo = cMdfBlockKinds_of(singleKind);
    link.onlyToKind = singleKind;
    return link;
  }
  static constexpr cMdfLink nextOrChain(cdeq_cMdfBlockP K::*list, cMdfBlockType_t kind) {
    cMdfLink link = chain(list, kind);
    link.role = cMdfLinkRole::nextOrChain;
    return link;
  }
  static constexpr cMdfLink single(cMdfBlockRef K::*slot, cMdfBlockKinds kinds) {
    cMdfLink link;
    link.leadsTo = kinds;
    link.slot = slot;
    return link;
  }
  static constexpr cMdfLink singleIfThere(cMdfBlockRef K::*slot, cMdfBlockType_t kind) {
    cMdfLink link = single(slot, cMdfBlockKinds_of(kind));
    link.onlyToKind = kind;
    return link;
  }
  static constexpr cMdfLink referenceTo(cMdfBlockReference K::*reference, cMdfBlockKinds kinds) {
    cMdfLink link;
    link.role = cMdfLinkRole::reference;
    link.leadsTo = kinds;
    link.reference = reference;
    return link;
  }
  constexpr cMdfLink exceptTo(cMdfBlockType_t notFollowed) const {
    cMdfLink link = *this;
    link.notToKind = notFollowed;
    return link;
  }
  constexpr cMdfLink linkedWhenPlaced(cMdfBlockKinds kinds) const {
    cMdfLink link = *this;
    link.writtenByChain = kinds;
    return link;
  }
  constexpr cMdfLink leftOutWhenCut(cMdfBlockCutOff K::*where) const {
    cMdfLink link = *this;
    link.cutOff = where;
    return link;
  }
};

/* The links behind the fixed ones, as many as the block states: counted by a
 * field (times `per`), or all that remain (in whole groups of `per`, at most
 * `atMost` when that is not 0). Entry i may lead to the kinds
 * `leadsTo[i % per]`. They are held as references (blocks other links own)
 * or as blocks, each followed like a single link. The save writes as many as
 * the member holds and sets the count field to match. */
template <class K>
struct cMdfLinkRun {
  uint16_t K::*count16 = nullptr;
  uint32_t K::*count32 = nullptr;
  uint8_t per = 1;
  uint8_t atMost = 0;
  cMdfBlockKinds leadsTo[3] = {};
  std::vector<cMdfBlockReference> K::*references = nullptr;
  std::vector<cMdfBlockRef> K::*blocks = nullptr;
  /* Every entry must name a block (no link of 0). */
  bool noneAbsent = false;

  constexpr void countedBy(uint16_t K::*count) { count16 = count; }
  constexpr void countedBy(uint32_t K::*count) { count32 = count; }

  /* Count: a uint16_t or uint32_t field. */
  template <class Count>
  static constexpr cMdfLinkRun referencesCounted(Count K::*count,
                                                 std::vector<cMdfBlockReference> K::*held,
                                                 cMdfBlockKinds kinds) {
    cMdfLinkRun run = remainingReferences(held, kinds);
    run.countedBy(count);
    return run;
  }
  /* Groups of three references, counted by a field: entry i of a group may
   * lead to kinds[i]. */
  static constexpr cMdfLinkRun referenceTriplesCounted(uint32_t K::*count,
                                                       std::vector<cMdfBlockReference> K::*held,
                                                       cMdfBlockKinds first, cMdfBlockKinds second,
                                                       cMdfBlockKinds third) {
    cMdfLinkRun run;
    run.countedBy(count);
    run.per = 3;
    run.references = held;
    run.leadsTo[0] = first;
    run.leadsTo[1] = second;
    run.leadsTo[2] = third;
    return run;
  }
  /* None or one group of three references among the remaining links. */
  static constexpr cMdfLinkRun optionalReferenceTriple(std::vector<cMdfBlockReference> K::*held,
                                                       cMdfBlockKinds first, cMdfBlockKinds second,
                                                       cMdfBlockKinds third) {
    cMdfLinkRun run = referenceTriplesCounted(nullptr, held, first, second, third);
    run.atMost = 3;
    return run;
  }
  static constexpr cMdfLinkRun remainingReferences(std::vector<cMdfBlockReference> K::*held,
                                                   cMdfBlockKinds kinds) {
    cMdfLinkRun run;
    run.references = held;
    run.leadsTo[0] = kinds;
    return run;
  }
  static constexpr cMdfLinkRun remainingBlocks(std::vector<cMdfBlockRef> K::*held,
                                               cMdfBlockKinds kinds, uint8_t atMost = 0) {
    cMdfLinkRun run;
    run.blocks = held;
    run.leadsTo[0] = kinds;
    run.atMost = atMost;
    return run;
  }
  static constexpr cMdfLinkRun blocksCounted(uint32_t K::*count, std::vector<cMdfBlockRef> K::*held,
                                             cMdfBlockKinds kinds) {
    cMdfLinkRun run = remainingBlocks(held, kinds);
    run.countedBy(count);
    run.noneAbsent = true;
    return run;
  }

  bool counted() const { return count16 || count32; }
  size_t held(const K* block) const {
    return references ? (block->*references).size() : (block->*blocks).size();
  }
};

/* A field of the data section, little-endian as stored. Reserved bytes are
 * skipped on load (not read at all behind the last field, so a file cut short
 * there still loads); a save writes zeros (`skip`) or passes over them
 * (`pass`: whatever the stream holds there stays). */
template <class K>
struct cMdfField {
  enum Type { u8, u16, u32, u64, i16, i64, f64, reserved, passed } type;
  union {
    uint8_t K::*asU8;
    uint16_t K::*asU16;
    uint32_t K::*asU32;
    uint64_t K::*asU64;
    int16_t K::*asI16;
    int64_t K::*asI64;
    double K::*asF64;
    uint64_t count;
  };
  constexpr cMdfField(uint8_t K::*member) : type(u8), asU8(member) {}
  constexpr cMdfField(uint16_t K::*member) : type(u16), asU16(member) {}
  constexpr cMdfField(uint32_t K::*member) : type(u32), asU32(member) {}
  constexpr cMdfField(uint64_t K::*member) : type(u64), asU64(member) {}
  constexpr cMdfField(int16_t K::*member) : type(i16), asI16(member) {}
  constexpr cMdfField(int64_t K::*member) : type(i64), asI64(member) {}
  constexpr cMdfField(double K::*member) : type(f64), asF64(member) {}
  static constexpr cMdfField skip(uint64_t bytes) { return cMdfField(reserved, bytes); }
  static constexpr cMdfField pass(uint64_t bytes) { return cMdfField(passed, bytes); }

 private:
  constexpr cMdfField(Type gap, uint64_t bytes) : type(gap), count(bytes) {}
};

template <class K>
struct cMdfKind {
  const cMdfLink<K>* links;
  size_t linkCount;
  const cMdfField<K>* fields;
  size_t fieldCount;
  /* The links behind the fixed ones, in file order (null: none). */
  const cMdfLinkRun<K>* runs = nullptr;
  size_t runCount = 0;

  template <size_t N>
  constexpr cMdfKind withRuns(const cMdfLinkRun<K> (&described)[N]) const {
    cMdfKind kind = *this;
    kind.runs = described;
    kind.runCount = N;
    return kind;
  }
  /* Links are saved in this order of link indices (null: link order); a
   * block that references others is saved after them. */
  const uint8_t* saveOrder = nullptr;
  /* The record keeps its template header: it always writes that length. */
  bool keepsTemplateHeader = false;
  /* The only offset the block may be written at (0: anywhere). */
  uint64_t onlyAt = 0;
  /* Hooks, all optional. After the fields, before the links are followed:
   * data behind the fields. */
  bool (*afterFields)(K* block, cSerializer* fields, const cMdfBlockLinks& links) = nullptr;
  /* The block states more or fewer links than its runs take: says why (null:
   * a plain refusal). Always false. */
  bool (*refuseLinkCount)(K* block, size_t linkCount) = nullptr;
  /* Once the blocks every link leads to are loaded. */
  bool (*afterLinks)(K* block) = nullptr;
  /* The length the block writes, its link count set (null: its template
   * length and 8 bytes per link behind the fixed ones). */
  uint64_t (*length)(K* block) = nullptr;
  /* Writes what follows the fields. */
  bool (*saveTail)(K* block, cSerializer* out) = nullptr;
};

namespace cMdfKindCode {

// Hooks are called through here: an absent one does nothing and succeeds.
template <class Hook, class... Args>
bool runHook(Hook hook, Args... args) {
  return !hook || hook(args...);
}

/* Reserved bytes behind the last field are skipped only when more is read
 * behind them (`readOn`). */
template <class K>
bool readFields(const cMdfField<K>* fields, size_t count, K* block, cSerializer* s,
                bool readOn = false) {
  uint64_t pendingSkip = 0;
  for (size_t i = 0; i < count; ++i) {
    const cMdfField<K>& field = fields[i];
    if (field.type == cMdfField<K>::reserved || field.type == cMdfField<K>::passed) {
      pendingSkip += field.count;
      continue;
    }
    if (pendingSkip && !cSerializer_skip(s, pendingSkip)) return false;
    pendingSkip = 0;
    bool ok = false;
    switch (field.type) {
      case cMdfField<K>::u8:
        ok = cSerializer_readU8(s, &(block->*field.asU8));
        break;
      case cMdfField<K>::u16:
        ok = cSerializer_readU16(s, &(block->*field.asU16));
        break;
      case cMdfField<K>::u32:
        ok = cSerializer_readU32(s, &(block->*field.asU32));
        break;
      case cMdfField<K>::u64:
        ok = cSerializer_readU64(s, &(block->*field.asU64));
        break;
      case cMdfField<K>::i16:
        ok = cSerializer_readI16(s, &(block->*field.asI16));
        break;
      case cMdfField<K>::i64:
        ok = cSerializer_readI64(s, &(block->*field.asI64));
        break;
      case cMdfField<K>::f64:
        ok = cSerializer_readF64(s, &(block->*field.asF64));
        break;
      case cMdfField<K>::reserved:
      case cMdfField<K>::passed:
        ok = true;
        break;
    }
    if (!ok) return false;
  }
  return !readOn || !pendingSkip || cSerializer_skip(s, pendingSkip);
}

template <class K>
bool writeFields(const cMdfField<K>* fields, size_t count, const K* block, cSerializer* s) {
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    const cMdfField<K>& field = fields[i];
    switch (field.type) {
      case cMdfField<K>::u8:
        ok = cSerializer_writeU8(s, &(block->*field.asU8)) && ok;
        break;
      case cMdfField<K>::u16:
        ok = cSerializer_writeU16(s, &(block->*field.asU16)) && ok;
        break;
      case cMdfField<K>::u32:
        ok = cSerializer_writeU32(s, &(block->*field.asU32)) && ok;
        break;
      case cMdfField<K>::u64:
        ok = cSerializer_writeU64(s, &(block->*field.asU64)) && ok;
        break;
      case cMdfField<K>::i16:
        ok = cSerializer_writeI16(s, &(block->*field.asI16)) && ok;
        break;
      case cMdfField<K>::i64:
        ok = cSerializer_writeI64(s, &(block->*field.asI64)) && ok;
        break;
      case cMdfField<K>::f64:
        ok = cSerializer_writeF64(s, &(block->*field.asF64)) && ok;
        break;
      case cMdfField<K>::reserved:
        ok = cMdfBlock_writeReserved(s, field.count) && ok;
        break;
      case cMdfField<K>::passed:
        cSerializer_skip(s, field.count);
        break;
    }
  }
  return ok;
}

template <class K>
bool followLink(const cMdfLink<K>& link, uint64_t offset, K* block, cIO_s* stream,
                cMdfBlockCache* cache, bool inChain) {
  if (link.notToKind != cMdfBlockType_none && cMdfBlock_isBlockAt(stream, offset, link.notToKind)) {
    return true;
  }
  const bool toItsKind =
      link.onlyToKind != cMdfBlockType_none && cMdfBlock_isBlockAt(stream, offset, link.onlyToKind);
  switch (link.role) {
    case cMdfLinkRole::next:
      return cMdfBlock_checkNextLink(block, offset, inChain);
    case cMdfLinkRole::nextOrChain:
      return inChain || cMdfBlock_followChain(cache, offset, &(block->*link.list), link.kind,
                                              link.cutOff ? &(block->*link.cutOff) : nullptr);
    case cMdfLinkRole::chain:
      if (toItsKind) return cMdfBlock_followLink(cache, offset, &(block->*link.slot), link.leadsTo);
      return cMdfBlock_followChain(cache, offset, &(block->*link.list), link.kind);
    case cMdfLinkRole::single:
      if (link.onlyToKind != cMdfBlockType_none && !toItsKind) return true;
      return cMdfBlock_followLink(cache, offset, &(block->*link.slot), link.leadsTo,
                                  link.cutOff ? &(block->*link.cutOff) : nullptr);
    case cMdfLinkRole::reference:
      return cMdfBlock_loadReference(offset, cache, &(block->*link.reference), link.leadsTo);
  }
  return false;
}

template <class K>
size_t countedLinks(const cMdfLinkRun<K>& run, const K* block) {
  const uint64_t count = run.count16 ? block->*run.count16 : block->*run.count32;
  return static_cast<size_t>(count) * run.per;
}

/* Gives every run its share of the links behind the fixed ones; refuses a
 * block whose links are more or fewer than its runs take. */
template <class K, const cMdfKind<K>& kind>
bool sizeRuns(K* block, size_t linkCount) {
  size_t at = kind.linkCount;
  bool fits = true;
  for (size_t r = 0; r < kind.runCount && fits; ++r) {
    const cMdfLinkRun<K>& run = kind.runs[r];
    const size_t remaining = linkCount - at;
    size_t taken = remaining;
    if (run.counted()) {
      taken = countedLinks(run, block);
      fits = taken <= remaining;
    } else {
      fits = taken % run.per == 0 && (!run.atMost || taken <= run.atMost);
    }
    if (!fits) break;
    if (run.references) (block->*run.references).resize(taken);
    if (run.blocks) (block->*run.blocks).resize(taken);
    at += taken;
  }
  if (fits && at == linkCount) return true;
  bool (*refuse)(K*, size_t) = kind.refuseLinkCount;
  if (refuse) return refuse(block, linkCount);
  return cMdfBlock_refuse(block, cReasonCode_malformed, "%zu links where its fields count others",
                          linkCount);
}

template <class K>
bool followRun(const cMdfLinkRun<K>& run, const uint64_t* links, K* block, cMdfBlockCache* cache) {
  const size_t count = run.held(block);
  for (size_t i = 0; i < count; ++i) {
    const cMdfBlockKinds kinds = run.leadsTo[i % run.per];
    if (run.references) {
      if (!cMdfBlock_loadReference(links[i], cache, &(block->*run.references)[i], kinds)) {
        return false;
      }
      continue;
    }
    if (run.noneAbsent && links[i] == cMdfBlock_noLink) {
      return cMdfBlock_refuse(block, cReasonCode_malformed, "it lists a block at offset 0");
    }
    if (!cMdfBlock_followLink(cache, links[i], &(block->*run.blocks)[i], kinds)) return false;
  }
  return true;
}

template <class K, const cMdfKind<K>& kind>
bool load(cMdfBlock_t* generic, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          bool inChain) {
  K* block = static_cast<K*>(generic);
  cMdfBlockLinks links;
  int64_t fields = 0;
  cMdfBlock_t* takesHeader = kind.keepsTemplateHeader ? nullptr : generic;
  const bool linksRead =
      kind.runCount
          ? cMdfBlock_loadOwnLinksAtLeast(takesHeader, stream, header, kind.linkCount, &links,
                                          &fields)
          : cMdfBlock_loadOwnLinks(takesHeader, stream, header, kind.linkCount, &links, &fields);
  if (!linksRead) return false;
  cSerializer s;
  cSerializer_ctor(&s, stream);
  auto afterFields = kind.afterFields;
  if (!readFields(kind.fields, kind.fieldCount, block, &s, afterFields != nullptr)) return false;
  if (!runHook(afterFields, block, &s, links)) return false;
  if (kind.runCount && !sizeRuns<K, kind>(block, links.size())) return false;
  for (size_t i = 0; i < kind.linkCount; ++i) {
    if (!followLink(kind.links[i], links[i], block, stream, cache, inChain)) return false;
  }
  const uint64_t* trailing = links.data() + kind.linkCount;
  for (size_t r = 0; r < kind.runCount; ++r) {
    if (!followRun(kind.runs[r], trailing, block, cache)) return false;
    trailing += kind.runs[r].held(block);
  }
  return true;
}

template <class K, const cMdfKind<K>& kind>
bool finish(cMdfBlock_t* generic) {
  return runHook(kind.afterLinks, static_cast<K*>(generic));
}

/* Sets the link count (and the fields counting the runs) to what the record
 * holds, then takes the length that writes. */
template <class K, const cMdfKind<K>& kind>
void place(cMdfBlock_t* generic, cMdfBlockSaveContext* context) {
  K* block = static_cast<K*>(generic);
  uint64_t trailing = 0;
  for (size_t r = 0; r < kind.runCount; ++r) {
    const cMdfLinkRun<K>& run = kind.runs[r];
    const size_t held = run.held(block);
    trailing += held;
    if (run.count16) block->*run.count16 = static_cast<uint16_t>(held / run.per);
    if (run.count32) block->*run.count32 = static_cast<uint32_t>(held / run.per);
  }
  generic->header.linkCount = kind.linkCount + trailing;
  uint64_t (*length)(K*) = kind.length;
  const cMdfBlockHeader* blockTemplate = cMdfBlockHeader_getTemplate(generic->header.type);
  const uint64_t fixed = blockTemplate ? blockTemplate->length : generic->header.length;
  cMdfBlock_placeSized(generic, context, length ? length(block) : fixed + 8 * trailing);
}

using Ask = cMdfBlockSaveStep::Ask;

/* True when the saver must act (`ask` says how) before the link is known. */
inline bool askChild(cMdfBlock_t* child, size_t link, cMdfBlockSaveStep* ask) {
  if (!child) return false;
  *ask = {Ask::child, child, nullptr, link};
  return true;
}

inline bool askChain(const cdeq_cMdfBlockP& chain, size_t link, cMdfBlockSaveStep* ask) {
  if (chain.empty()) return false;
  *ask = {Ask::chain, nullptr, &chain, link};
  return true;
}

template <class K>
bool saveLink(const cMdfLink<K>& link, size_t index, K* block, cMdfBlockSaveContext* context,
              cMdfBlockSaveState* state, cMdfBlockSaveStep* ask) {
  uint64_t& out = state->links[index];
  switch (link.role) {
    case cMdfLinkRole::next:
      out = cMdfBlock_nextLink(state->next);
      return false;
    case cMdfLinkRole::nextOrChain:
      out = cMdfBlock_nextLink(state->next);
      return askChain(block->*link.list, index, ask);
    case cMdfLinkRole::chain:
      if (link.slot && block->*link.slot) return askChild((block->*link.slot).get(), index, ask);
      return askChain(block->*link.list, index, ask);
    case cMdfLinkRole::single: {
      cMdfBlock_t* child = (block->*link.slot).get();
      if (child && (cMdfBlockKinds_of(child->header.type) & link.writtenByChain)) {
        out = cMdfBlock_isPlaced(child, context) ? child->offset : 0;
        return false;
      }
      return askChild(child, index, ask);
    }
    case cMdfLinkRole::reference:
      out = cMdfBlock_referenceLink(&(block->*link.reference), context);
      return false;
  }
  return false;
}

/* Link `index` of the block, `entry` behind the fixed ones. */
template <class K, const cMdfKind<K>& kind>
bool saveTrailingLink(size_t entry, size_t index, K* block, cMdfBlockSaveContext* context,
                      cMdfBlockSaveState* state, cMdfBlockSaveStep* ask) {
  for (size_t r = 0; r < kind.runCount; ++r) {
    const cMdfLinkRun<K>& run = kind.runs[r];
    const size_t held = run.held(block);
    if (entry >= held) {
      entry -= held;
      continue;
    }
    if (run.references) {
      state->links[index] = cMdfBlock_referenceLink(&(block->*run.references)[entry], context);
      return false;
    }
    return askChild((block->*run.blocks)[entry].get(), index, ask);
  }
  return false;
}

template <class K, const cMdfKind<K>& kind>
size_t trailingLinks(const K* block) {
  size_t count = 0;
  for (size_t r = 0; r < kind.runCount; ++r) count += kind.runs[r].held(block);
  return count;
}

/* A block that does not end where its length says would leave a gap or
 * overwrite the next block: logged, so a failed save says where it stopped. */
void checkWrittenLength(const cMdfBlock_t* block, cIO_s* stream);

template <class K, const cMdfKind<K>& kind>
bool write(K* block, cMdfBlockSaveContext* context, const cMdfBlockLinks& links) {
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer s;
  cSerializer_ctor(&s, context->stream);
  bool ok = writeFields(kind.fields, kind.fieldCount, block, &s);
  ok = runHook(kind.saveTail, block, &s) && ok;
  checkWrittenLength(block, context->stream);
  return ok;
}

/* Places the block, then goes through its links in save order (the fixed
 * ones, then those behind them), asking the saver for every child and chain
 * they lead to, and writes the block once all of them are written. */
template <class K, const cMdfKind<K>& kind>
cMdfBlockSaveStep saveStep(cMdfBlock_t* generic, cMdfBlockSaveContext* context,
                           cMdfBlockSaveState* state) {
  K* block = static_cast<K*>(generic);
  if (state->step == 0) {
    const uint64_t onlyAt = kind.onlyAt;
    if (onlyAt && context->nextOffset != onlyAt) return {Ask::failed};
    if (generic->vtable->place) {
      cMdfBlock_placeOnce(generic, context);
    } else {
      place<K, kind>(generic, context);
    }
    state->links.assign(kind.linkCount + trailingLinks<K, kind>(block), 0);
  }
  const uint8_t* order = kind.saveOrder;
  cMdfBlockSaveStep ask{Ask::done};
  while (state->step < state->links.size()) {
    const size_t item = state->step++;
    const bool asks =
        item < kind.linkCount
            ? saveLink(kind.links[order ? order[item] : item], order ? order[item] : item, block,
                       context, state, &ask)
            : saveTrailingLink<K, kind>(item - kind.linkCount, item, block, context, state, &ask);
    if (asks) return ask;
  }
  return {write<K, kind>(block, context, state->links) ? Ask::done : Ask::failed};
}

template <class K>
constexpr bool isChained(const cMdfKind<K>& kind) {
  for (size_t i = 0; i < kind.linkCount; ++i) {
    const cMdfLinkRole role = kind.links[i].role;
    if (role == cMdfLinkRole::next || role == cMdfLinkRole::nextOrChain) return true;
  }
  return false;
}

/* The operation table of a described kind: chained kinds (those with a next
 * link) are placed by their chain before any member is saved. */
template <class K, const cMdfKind<K>& kind>
constexpr cMdfBlock_vtable_t table(int (*cmp)(const cMdfBlock_t*, const cMdfBlock_t*) = nullptr) {
  return {load<K, kind>,
          nullptr,
          cMdfBlock_destroy<K>,
          cmp,
          isChained(kind) ? place<K, kind> : nullptr,
          finish<K, kind>,
          isChained(kind),
          saveStep<K, kind>};
}

}  // namespace cMdfKindCode

#endif
