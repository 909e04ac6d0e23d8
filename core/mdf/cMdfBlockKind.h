#ifndef VELQUIN_CORE_MDF_CMDFBLOCKKIND_H
#define VELQUIN_CORE_MDF_CMDFBLOCKKIND_H

/* One description per block kind: its links (with their role and the kinds
 * each may lead to) and its fields, each bound to a member of the kind's
 * record; generic code loads and saves every kind from it. A kind keeps code
 * of its own only for a real rule, through the hooks. */

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "mdf/cMdfBlock_refuse.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cSerializer.h"

enum class cMdfLinkRole {
  next,    // the next sibling of the chain the block is in (its parent's list)
  chain,   // the head of a chain of one kind, held as a list
  single,  // one block, held as a handle
};

template <class K>
struct cMdfLink {
  cMdfLinkRole role;
  cMdfBlockKinds leadsTo;
  cMdfBlockType_t kind;  // a chain's members; the block an `onlyToItsKind` link is followed to
  cdeq_cMdfBlockP K::*list;
  cMdfBlockRef K::*slot;
  /* Followed only when a block of its kind starts there (a link this reader
   * does not follow to other kinds; the save then writes none). */
  bool onlyToItsKind;

  static constexpr cMdfLink next() {
    return {cMdfLinkRole::next, 0, cMdfBlockType_none, nullptr, nullptr, false};
  }
  static constexpr cMdfLink chain(cdeq_cMdfBlockP K::*list, cMdfBlockType_t kind) {
    return {cMdfLinkRole::chain, cMdfBlockKinds_of(kind), kind, list, nullptr, false};
  }
  static constexpr cMdfLink single(cMdfBlockRef K::*slot, cMdfBlockKinds kinds) {
    return {cMdfLinkRole::single, kinds, cMdfBlockType_none, nullptr, slot, false};
  }
  static constexpr cMdfLink singleIfThere(cMdfBlockRef K::*slot, cMdfBlockType_t kind) {
    return {cMdfLinkRole::single, cMdfBlockKinds_of(kind), kind, nullptr, slot, true};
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
  /* Links are saved in this order of link indices (null: link order); a
   * block that references others is saved after them. */
  const uint8_t* saveOrder = nullptr;
  /* The record keeps its template header: it always writes that length. */
  bool keepsTemplateHeader = false;
  /* The only offset the block may be written at (0: anywhere). */
  uint64_t onlyAt = 0;
  /* Hooks, all optional. After the fields, before the links are followed:
   * the links behind the described ones (`extraLinks` says there may be
   * such) and data behind the fields. */
  bool extraLinks = false;
  bool (*afterFields)(K* block, cSerializer* fields, const cMdfBlockLinks& links,
                      cMdfBlockCache* cache) = nullptr;
  /* Once the blocks every link leads to are loaded. */
  bool (*afterLinks)(K* block) = nullptr;
  /* The length the block writes (null: its template length). */
  uint64_t (*length)(K* block) = nullptr;
  /* Appends the links behind the described ones, then writes what follows
   * the fields. */
  void (*saveExtraLinks)(K* block, cMdfBlockSaveContext* context, cMdfBlockLinks* links) = nullptr;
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
  switch (link.role) {
    case cMdfLinkRole::next:
      return cMdfBlock_checkNextLink(block, offset, inChain);
    case cMdfLinkRole::chain:
      return cMdfBlock_followChain(cache, offset, &(block->*link.list), link.kind);
    case cMdfLinkRole::single:
      if (link.onlyToItsKind && !cMdfBlock_isBlockAt(stream, offset, link.kind)) return true;
      return cMdfBlock_followLink(cache, offset, &(block->*link.slot), link.leadsTo);
  }
  return false;
}

template <class K, const cMdfKind<K>& kind>
bool load(cMdfBlock_t* generic, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          bool inChain) {
  K* block = static_cast<K*>(generic);
  cMdfBlockLinks links;
  int64_t fields = 0;
  cMdfBlock_t* takesHeader = kind.keepsTemplateHeader ? nullptr : generic;
  const bool linksRead =
      kind.extraLinks
          ? cMdfBlock_loadOwnLinksAtLeast(takesHeader, stream, header, kind.linkCount, &links,
                                          &fields)
          : cMdfBlock_loadOwnLinks(takesHeader, stream, header, kind.linkCount, &links, &fields);
  if (!linksRead) return false;
  cSerializer s;
  cSerializer_ctor(&s, stream);
  auto afterFields = kind.afterFields;
  if (!readFields(kind.fields, kind.fieldCount, block, &s, afterFields != nullptr)) return false;
  if (!runHook(afterFields, block, &s, links, cache)) return false;
  for (size_t i = 0; i < kind.linkCount; ++i) {
    if (!followLink(kind.links[i], links[i], block, stream, cache, inChain)) return false;
  }
  return true;
}

template <class K, const cMdfKind<K>& kind>
bool finish(cMdfBlock_t* generic) {
  return runHook(kind.afterLinks, static_cast<K*>(generic));
}

template <class K, const cMdfKind<K>& kind>
void place(cMdfBlock_t* generic, cMdfBlockSaveContext* context) {
  uint64_t (*length)(K*) = kind.length;
  if (length) {
    cMdfBlock_placeSized(generic, context, length(static_cast<K*>(generic)));
  } else {
    cMdfBlock_placeFixed(generic, context);
  }
}

template <class K>
uint64_t saveLink(const cMdfLink<K>& link, K* block, cMdfBlockSaveContext* context,
                  cMdfBlock_t* next) {
  switch (link.role) {
    case cMdfLinkRole::next:
      return cMdfBlock_nextLink(next);
    case cMdfLinkRole::chain:
      return cMdfBlock_saveChain(block->*link.list, context);
    case cMdfLinkRole::single:
      return cMdfBlock_saveLink(block->*link.slot, context);
  }
  return 0;
}

template <class K, const cMdfKind<K>& kind>
bool save(cMdfBlock_t* generic, cMdfBlockSaveContext* context, cMdfBlock_t* next) {
  K* block = static_cast<K*>(generic);
  const uint64_t onlyAt = kind.onlyAt;
  if (onlyAt && context->nextOffset != onlyAt) return false;
  if (generic->vtable->place) {
    cMdfBlock_placeOnce(generic, context);
  } else {
    place<K, kind>(generic, context);
  }
  cMdfBlockLinks links(kind.linkCount, 0);
  const uint8_t* order = kind.saveOrder;
  for (size_t i = 0; i < kind.linkCount; ++i) {
    const size_t index = order ? order[i] : i;
    links[index] = saveLink(kind.links[index], block, context, next);
  }
  if (auto extra = kind.saveExtraLinks) extra(block, context, &links);
  if (!cMdfBlock_writeHeaderAndLinks(generic, context, links)) return false;
  cSerializer s;
  cSerializer_ctor(&s, context->stream);
  const bool ok = writeFields(kind.fields, kind.fieldCount, block, &s);
  return runHook(kind.saveTail, block, &s) && ok;
}

template <class K>
constexpr bool isChained(const cMdfKind<K>& kind) {
  for (size_t i = 0; i < kind.linkCount; ++i) {
    if (kind.links[i].role == cMdfLinkRole::next) return true;
  }
  return false;
}

/* The operation table of a described kind: chained kinds (those with a next
 * link) are placed by their chain before any member is saved. */
template <class K, const cMdfKind<K>& kind>
constexpr cMdfBlock_vtable_t table(int (*cmp)(const cMdfBlock_t*, const cMdfBlock_t*) = nullptr) {
  return {load<K, kind>,
          save<K, kind>,
          cMdfBlock_destroy<K>,
          cmp,
          isChained(kind) ? place<K, kind> : nullptr,
          finish<K, kind>,
          isChained(kind)};
}

}  // namespace cMdfKindCode

#endif
