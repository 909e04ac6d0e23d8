#ifndef VELQUIN_CMDFBLOCK_H
#define VELQUIN_CMDFBLOCK_H

/* The generic block every MDF kind extends, the shared handle that holds
 * blocks, and the loader that builds the block tree of a file (each block
 * once) and the saver that writes it back. */

#include <stdint.h>

#include "velquin/cIO.h"
#include "velquin/cMdfBlockHeader.h"

/* A file link of 0 ("no block") is held in memory as this value. */
#define cMdfBlock_noLink UINT64_MAX

#ifdef __cplusplus
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velquin/cMdfBlockSaveTables.h"

extern "C" {
#endif

typedef struct cMdfBlock_vtable_t cMdfBlock_vtable_t;

/* The first fields of every kind's record (kind records derive from it). */
struct cMdfBlock_t {
  cMdfBlockHeader header;
  const cMdfBlock_vtable_t* vtable;
  /* Where the block was loaded from, or placed by the last save; 0 if new. */
  uint64_t offset;
};

/* Shared, atomically counted handle. Empty: both pointers null. The holder
 * that drops the last reference destroys and releases the block. */
typedef struct carc_cMdfBlock {
  cMdfBlock_t* get;
  int64_t* use_count;
} carc_cMdfBlock;

/* Takes over a freshly constructed block with a count of 1. When the count
 * cannot be allocated the block is destroyed and the handle is empty. */
carc_cMdfBlock carc_cMdfBlock_from_ptr(cMdfBlock_t* block);
/* One more reference on the same block (empty stays empty). */
carc_cMdfBlock carc_cMdfBlock_clone(carc_cMdfBlock handle);
/* Drops the handle's reference and empties it; null-tolerant. */
void carc_cMdfBlock_drop(carc_cMdfBlock* handle);
/* Current count, 0 for an empty handle. */
int64_t carc_cMdfBlock_use_count(carc_cMdfBlock handle);

void cMdfBlock_ctorInPlace(cMdfBlock_t* block, const cMdfBlockHeader* blockTemplate,
                           const cMdfBlock_vtable_t* table);
/* Releases what the kind part holds; never the record itself. Only the last
 * handle calls it. */
void cMdfBlock_dtor(cMdfBlock_t* block);
/* Same object (or both null) 0; null orders last; then by kind; then the
 * kind's cmp (0 when the kind has none). */
int cMdfBlock_cmp(const cMdfBlock_t* first, const cMdfBlock_t* second);

/* Loads the whole file: the identification block at 0 holding the header
 * block at 64 and everything reached from it. Empty handle on any failure;
 * then nothing stays allocated. */
carc_cMdfBlock cMdfBlock_loadTree(cIO_s* stream);

#ifdef __cplusplus
}  // extern "C"

/* RAII owner of one reference, for the link slots and lists of blocks. */
class cMdfBlockRef {
 public:
  cMdfBlockRef() noexcept = default;
  /* Takes over the reference the handle carries. */
  static cMdfBlockRef adopt(carc_cMdfBlock handle) noexcept {
    cMdfBlockRef ref;
    ref.handle_ = handle;
    return ref;
  }
  cMdfBlockRef(const cMdfBlockRef& other) noexcept : handle_(carc_cMdfBlock_clone(other.handle_)) {}
  cMdfBlockRef(cMdfBlockRef&& other) noexcept : handle_(other.handle_) { other.handle_ = {}; }
  cMdfBlockRef& operator=(cMdfBlockRef other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~cMdfBlockRef() { carc_cMdfBlock_drop(&handle_); }

  cMdfBlock_t* get() const noexcept { return handle_.get; }
  cMdfBlock_t* operator->() const noexcept { return handle_.get; }
  explicit operator bool() const noexcept { return handle_.get != nullptr; }
  /* Borrowed view of the pair, e.g. for the kind views. */
  const carc_cMdfBlock& handle() const noexcept { return handle_; }
  int64_t useCount() const noexcept { return carc_cMdfBlock_use_count(handle_); }
  /* Hands the reference over to the caller. */
  carc_cMdfBlock release() noexcept {
    carc_cMdfBlock out = handle_;
    handle_ = {};
    return out;
  }
  void reset() noexcept { carc_cMdfBlock_drop(&handle_); }

 private:
  carc_cMdfBlock handle_{};
};

/* A chain of siblings (first data group, first channel, ...) in file order. */
typedef std::deque<cMdfBlockRef> cdeq_cMdfBlockP;
/* Link offsets as read, 0 replaced by cMdfBlock_noLink. */
typedef std::vector<uint64_t> cMdfBlockLinks;

/* A set of block kinds: the kinds a link may lead to. */
typedef uint32_t cMdfBlockKinds;
constexpr cMdfBlockKinds cMdfBlockKinds_of(cMdfBlockType_t type) { return 1u << type; }

/* A link to a block that another link owns: the channel, group or event an
 * event or hierarchy names, an attachment a channel names. Following it while
 * loading would load the block outside its chain, and owning it could make
 * cycles of references; so it holds the file offset, checked against the
 * loaded blocks once the tree is complete, and a save writes wherever that
 * block was written (0 when it was not). */
struct cMdfBlockReference {
  uint64_t offset = cMdfBlock_noLink;
};

/* A data link the loader left empty because the block it names lies (or
 * runs) behind the end of a file cut short: where it was and how far it
 * reaches, for the note that says what is missing. */
struct cMdfBlockCutOff {
  uint64_t offset = cMdfBlock_noLink;  // cMdfBlock_noLink: nothing was left out
  /* The block's kind and stated length when its header could be read;
   * cMdfBlockType_none and the header's own length when it could not. */
  cMdfBlockType_t type = cMdfBlockType_none;
  uint64_t length = 0;
  uint64_t fileEnd = 0;
};

/* A link a kind's load names for the loader to follow once that load has
 * returned: to a single block (`slot`) or to the head of a chain (`list`).
 * The pointers lead into the block that named it, which stays loaded while
 * its links are followed. */
struct cMdfBlockLinkRequest {
  uint64_t offset;
  cMdfBlockRef* slot;
  cdeq_cMdfBlockP* list;
  /* Single: the kinds the block may be. Chain: the one kind of every member
   * (cMdfBlockType_none: any). */
  cMdfBlockKinds allowed;
  cMdfBlockType_t memberKind;
  /* A data link whose block (a chain: whose member and those behind it)
   * may be left out when it lies behind the end of the file, said here
   * (null: only listed data blocks may be). */
  cMdfBlockCutOff* cutOff = nullptr;
};

/* State of tree loads over one stream: every block met, by file offset, with
 * how far its load has come. The loader works through the links with a stack
 * of its own, so nothing here depends on the call stack. */
struct cMdfBlockCache {
  enum class Phase : uint8_t {
    listed,  // a chain member whose load has not started (its chain is collected first)
    open,    // loaded itself; the blocks it links are being loaded
    loaded,  // it and everything it links are loaded
  };
  struct Entry {
    carc_cMdfBlock block;    // borrowed: a parent, a list or the caller holds it
    cMdfBlockHeader header;  // as read; the kind's load takes it over
    Phase phase;
  };
  std::unordered_map<uint64_t, Entry> blocks;
  /* Links named by the loads of the blocks that are open, each block's in
   * one run at the end (a stack, as the blocks are). */
  std::vector<cMdfBlockLinkRequest> requested;
  /* Set by the first failure: every later load fails at once, so no lookup
   * ever meets an entry of a block that a failed parent released. */
  bool failed = false;
  /* References met so far; resolved when the whole tree has loaded. The
   * pointers lead into blocks of the tree, which a failure discards whole. */
  struct PendingReference {
    cMdfBlockReference* reference;
    cMdfBlockKinds allowed;
  };
  std::vector<PendingReference> references;
  /* Data blocks left out because they lie (or their data runs) behind the end
   * of a file cut short, and the furthest byte one of them states. */
  uint64_t cutOffBlocks = 0;
  uint64_t cutOffEnd = 0;
};

struct cMdfBlockSaveContext {
  cIO_s* stream = nullptr;
  uint64_t nextOffset = 0;
  cMdfBlockSet saved;
  /* Set when any kind's save failed, so the whole save can report it. */
  bool failed = false;
  cMdfBlockMoves moved;
  /* Blocks placed ahead of their save (the members of a chain). */
  cMdfBlockSet placed;
  /* The record length of each sorted data group's data block: a damaged
   * compressed block in it is left out at whole records, as reads skip it. */
  std::unordered_map<const cMdfBlock_t*, uint64_t> recordLengths;
};

/* What a kind's save asks of the saver before its next step. */
struct cMdfBlockSaveStep {
  enum class Ask : uint8_t {
    done,    // written
    failed,  // could not be written
    child,   // save `child` first (unless written already)
    chain,   // place every member of `chain`, then save them in order
  } ask;
  cMdfBlock_t* child = nullptr;
  const cdeq_cMdfBlockP* chain = nullptr;
  /* Where the offset of the child (of the chain's first member) goes among
   * the block's links; SIZE_MAX: nowhere. */
  size_t link = SIZE_MAX;
};

/* Where the save of one block stands between its steps. */
struct cMdfBlockSaveState {
  cMdfBlock_t* next = nullptr;  // the chain sibling its next link leads to
  size_t step = 0;              // 0 on the first call; the kind counts on
  cMdfBlockLinks links;         // the saver writes each child's offset here
  bool ok = true;               // free for the kind
  bool childSaved = true;       // the last child asked for was written
};

struct cMdfBlock_vtable_t {
  /* Reads the block's own bytes, the stream just behind the header (the
   * identification block: at its first byte), and names the links to follow
   * (cMdfBlock_followLink, cMdfBlock_followChain); it loads no other block.
   * `inChain`: the block is a member of a chain, which the loader walks. */
  bool (*load)(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache,
               const cMdfBlockHeader* header, bool inChain);
  /* Kinds that write no other block: the whole save at once. `next` is the
   * chain sibling the block's next link leads to (null for the last member
   * and for kinds outside chains). */
  bool (*save)(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next);
  void (*dtor)(cMdfBlock_t* block);
  int (*cmp)(const cMdfBlock_t* block, const cMdfBlock_t* other);
  /* Chained kinds: takes the block's offset and reserves the length its save
   * writes. A chain places all its members before saving the first, so each
   * member's next link is known when it is written. */
  void (*place)(cMdfBlock_t* block, cMdfBlockSaveContext* context) = nullptr;
  /* Checks that need the blocks the links lead to, run once all of them are
   * loaded; may be null. */
  bool (*finish)(cMdfBlock_t* block) = nullptr;
  /* Link 0 is the next sibling of a chain held in the parent's list; the
   * loader walks such chains in a loop. */
  bool chained = false;
  /* Kinds whose save writes other blocks first (instead of `save`): one step
   * of it, called until it answers done or failed. The saver keeps its place
   * on the heap, so a deep tree costs no stack. */
  cMdfBlockSaveStep (*saveStep)(cMdfBlock_t* block, cMdfBlockSaveContext* context,
                                cMdfBlockSaveState* state) = nullptr;
};

/* Reads the header's links from the stream's position; false unless all of
 * them could be read. */
bool cMdfBlock_loadLinks(cIO_s* stream, const cMdfBlockHeader* header, cMdfBlockLinks* links);
/* How a kind with links starts its load: the header must announce exactly the
 * kind's link count (more are links this reader does not follow); the block
 * takes the header over (a null block keeps its template), the links are
 * read, and `fields` is where the data fields behind them start. */
bool cMdfBlock_loadOwnLinks(cMdfBlock_t* block, cIO_s* stream, const cMdfBlockHeader* header,
                            uint64_t linkCount, cMdfBlockLinks* links, int64_t* fields);
/* The same for kinds whose later links depend on their fields (attachment
 * references, value-to-text tables, event scopes): at least `linkCount`. */
bool cMdfBlock_loadOwnLinksAtLeast(cMdfBlock_t* block, cIO_s* stream, const cMdfBlockHeader* header,
                                   uint64_t linkCount, cMdfBlockLinks* links, int64_t* fields);

/* Loads (or finds in the cache) the block at the offset and everything it
 * links. With a list the chain starting there is put at the list's front in
 * file order and the returned handle shares the list entry's reference;
 * without one the caller owns the returned reference. Empty for
 * cMdfBlock_noLink and on failure. */
carc_cMdfBlock cMdfBlock_loadAtCommon(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache,
                                      cdeq_cMdfBlockP* list);
/* With a list; true when a block was obtained (false for cMdfBlock_noLink). */
bool cMdfBlock_loadAt(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache, cdeq_cMdfBlockP* list);
/* Without a list; the caller owns the returned reference. */
carc_cMdfBlock cMdfBlock_loadAtSingle(cIO_s* stream, uint64_t offset, cMdfBlockCache* cache);

constexpr cMdfBlockKinds cMdfBlockKinds_text = cMdfBlockKinds_of(cMdfBlockType_TX);
/* Where a data link's bytes may also be: lists and compressed blocks. */
constexpr cMdfBlockKinds cMdfBlockKinds_storage = cMdfBlockKinds_of(cMdfBlockType_DL) |
                                                  cMdfBlockKinds_of(cMdfBlockType_HL) |
                                                  cMdfBlockKinds_of(cMdfBlockType_DZ);
/* Comments and units: plain text or XML. */
constexpr cMdfBlockKinds cMdfBlockKinds_textOrMetadata =
    cMdfBlockKinds_text | cMdfBlockKinds_of(cMdfBlockType_MD);

/* What kind loads call per link: true when the link is absent or named for
 * the loader, which follows it after the kind's load returns. A single link
 * insists on the kinds it may lead to: readers take the block for one of
 * them, and a block of a chained kind reached this way would be written by
 * the save outside its chain. Another kind there is logged and fails the
 * whole load. With `cutOff`, a data link whose block lies behind the end of
 * a file cut short is left empty instead, and said there. */
bool cMdfBlock_followLink(cMdfBlockCache* cache, uint64_t offset, cMdfBlockRef* slot,
                          cMdfBlockKinds allowed, cMdfBlockCutOff* cutOff = nullptr);
/* A chain whose members must all be of one kind (readers take them for it;
 * cMdfBlockType_none: any kind). With `cutOff`, the chain ends in front of a
 * member that lies or runs behind the end of a file cut short, said there. */
bool cMdfBlock_followChain(cMdfBlockCache* cache, uint64_t offset, cdeq_cMdfBlockP* list,
                           cMdfBlockType_t memberKind, cMdfBlockCutOff* cutOff = nullptr);
/* A chained kind's next link: the loader walks the chain itself and puts
 * every member in the list. A block loaded outside any chain is refused when
 * it names a next sibling: nothing would hold that block. */
bool cMdfBlock_checkNextLink(const cMdfBlock_t* block, uint64_t offset, bool inChain);
/* True when a block of the kind starts at the offset (looked at, not loaded):
 * for links this reader follows only to some kinds. */
bool cMdfBlock_isBlockAt(cIO_s* stream, uint64_t offset, cMdfBlockType_t type);
/* Records a reference, checked when the tree is complete: a block of another
 * kind there refuses the file; no loaded block there drops the reference. */
bool cMdfBlock_loadReference(uint64_t offset, cMdfBlockCache* cache, cMdfBlockReference* reference,
                             cMdfBlockKinds allowed);
/* Checks every recorded reference; false (logged) when one leads to a block
 * of a kind it may not. */
bool cMdfBlock_resolveReferences(cMdfBlockCache* cache);
/* Saves the block and every block it links that this save has not written
 * yet, children before parents. 1 written now or earlier in this save, 0 the
 * block's own save failed (context->failed tells of any block's), -1 null
 * block or context. `next`: the sibling its next link leads to. */
int64_t cMdfBlock_save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next);

/* Save helpers for kinds. Placement: the block takes the next free offset
 * and reserves its length (rounded up to 8 when asked). */
void cMdfBlock_place(cMdfBlock_t* block, cMdfBlockSaveContext* context, bool padTo8);
/* Placement of a kind with a fixed layout: it writes exactly the fields it
 * keeps, so its length becomes the kind's template length (a damaged or
 * longer length read from a file would only reserve a gap, or an enormous
 * one). */
void cMdfBlock_placeFixed(cMdfBlock_t* block, cMdfBlockSaveContext* context);
/* Saves a child, returning the file link to it (0 when absent). */
uint64_t cMdfBlock_saveLink(const cMdfBlockRef& child, cMdfBlockSaveContext* context);
/* Places every member of the chain, then saves them in list order, each
 * linking to the one behind it: the file keeps the list's order. Returns the
 * link to the first member (0 for an empty list). */
uint64_t cMdfBlock_saveChain(const cdeq_cMdfBlockP& chain, cMdfBlockSaveContext* context);
/* A chained kind's placement, unless its chain placed it already. */
void cMdfBlock_placeOnce(cMdfBlock_t* block, cMdfBlockSaveContext* context);
/* Whether the block has its offset in this save (written or not yet). */
bool cMdfBlock_isPlaced(const cMdfBlock_t* block, const cMdfBlockSaveContext* context);
/* Placement with the length the kind will write. */
void cMdfBlock_placeSized(cMdfBlock_t* block, cMdfBlockSaveContext* context, uint64_t length);
/* The link a reference writes: where its block was placed in this save, or 0
 * (and the reference is dropped) when it was not. */
uint64_t cMdfBlock_referenceLink(cMdfBlockReference* reference, cMdfBlockSaveContext* context);
/* The next link a chain member writes: 0 for the last member. */
uint64_t cMdfBlock_nextLink(const cMdfBlock_t* next);
/* When links match the link count: seeks to the block's offset and writes
 * header and links. The stream then stands at the data section. */
bool cMdfBlock_writeHeaderAndLinks(const cMdfBlock_t* block, cMdfBlockSaveContext* context,
                                   const cMdfBlockLinks& links);

/* Writes reserved bytes as zeros: skipped bytes would leave unspecified gaps
 * on streams that do not zero holes, and a block at the end of the file would
 * end short of its length. */
struct cSerializer;
bool cMdfBlock_writeReserved(cSerializer* serializer, uint64_t count);

/* Kind records derive from cMdfBlock_t and are built with these: one
 * zero-filled allocation, released by the last handle. */
template <class Kind>
cMdfBlock_t* cMdfBlock_construct(cMdfBlockType_t type, const cMdfBlock_vtable_t* table) noexcept {
  void* memory = ::operator new(sizeof(Kind), std::nothrow);
  if (!memory) return nullptr;
  std::memset(memory, 0, sizeof(Kind));
  Kind* block = nullptr;
  try {
    block = new (memory) Kind();
  } catch (...) {
    ::operator delete(memory);
    return nullptr;
  }
  cMdfBlock_ctorInPlace(block, cMdfBlockHeader_getTemplate(type), table);
  return block;
}

/* A kind's dtor slot: runs the record's destructor in place, which releases
 * its handles, lists and strings; the handle releases the memory after. */
template <class Kind>
void cMdfBlock_destroy(cMdfBlock_t* block) noexcept {
  static_cast<Kind*>(block)->~Kind();
}

/* The six null-tolerant views of a kind K (record type cMdfBlock_K_t). */
#define CMDFBLOCK_DECLARE_VIEWS(K)                                                     \
  extern "C" {                                                                         \
  const cMdfBlock_##K##_t* cMdfBlock_t_to_cMdfBlock_##K##_t(const cMdfBlock_t* block); \
  cMdfBlock_##K##_t* cMdfBlock_t_to_cMdfBlock_##K##_t_mut(cMdfBlock_t* block);         \
  const cMdfBlock_t* cMdfBlock_##K##_t_to_cMdfBlock_t(const cMdfBlock_##K##_t* block); \
  cMdfBlock_t* cMdfBlock_##K##_t_to_cMdfBlock_t_mut(cMdfBlock_##K##_t* block);         \
  const cMdfBlock_##K##_t* carc_cMdfBlock_to_cMdfBlock_##K##_t(carc_cMdfBlock handle); \
  cMdfBlock_##K##_t* carc_cMdfBlock_to_cMdfBlock_##K##_t_mut(carc_cMdfBlock handle);   \
  }

#define CMDFBLOCK_DEFINE_VIEWS(K)                                                               \
  extern "C" {                                                                                  \
  const cMdfBlock_##K##_t* cMdfBlock_t_to_cMdfBlock_##K##_t(const cMdfBlock_t* block) {         \
    return block && block->header.type == cMdfBlockType_##K                                     \
               ? static_cast<const cMdfBlock_##K##_t*>(block)                                   \
               : nullptr;                                                                       \
  }                                                                                             \
  cMdfBlock_##K##_t* cMdfBlock_t_to_cMdfBlock_##K##_t_mut(cMdfBlock_t* block) {                 \
    return block && block->header.type == cMdfBlockType_##K                                     \
               ? static_cast<cMdfBlock_##K##_t*>(block)                                         \
               : nullptr;                                                                       \
  }                                                                                             \
  const cMdfBlock_t* cMdfBlock_##K##_t_to_cMdfBlock_t(const cMdfBlock_##K##_t* block) {         \
    return block;                                                                               \
  }                                                                                             \
  cMdfBlock_t* cMdfBlock_##K##_t_to_cMdfBlock_t_mut(cMdfBlock_##K##_t* block) { return block; } \
  const cMdfBlock_##K##_t* carc_cMdfBlock_to_cMdfBlock_##K##_t(carc_cMdfBlock handle) {         \
    return cMdfBlock_t_to_cMdfBlock_##K##_t(handle.get);                                        \
  }                                                                                             \
  cMdfBlock_##K##_t* carc_cMdfBlock_to_cMdfBlock_##K##_t_mut(carc_cMdfBlock handle) {           \
    return cMdfBlock_t_to_cMdfBlock_##K##_t_mut(handle.get);                                    \
  }                                                                                             \
  }

#endif /* __cplusplus */

#endif
