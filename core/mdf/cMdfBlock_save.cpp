#include <cstdint>
#include <utility>
#include <vector>

#include "mdf/cMdfBlockKind.h"
#include "velquin/cMdfBlock.h"
#include "velquin/cSerializer.h"
#include "velquin/zf_log.h"

namespace {

// Children are written before their parents, at higher offsets: the stream
// may have to grow (with zeros) to reach a block's offset.
bool seekGrowing(cIO_s* stream, int64_t position) {
  if (cIO_seek(stream, position, cIO_seekDirection_start) == position) return true;
  const int64_t size = cIO_getSize(stream);
  return size >= 0 && size < position &&
         cIO_seek(stream, position - size, cIO_seekDirection_end) == position;
}

}  // namespace

namespace {

using Ask = cMdfBlockSaveStep::Ask;
constexpr size_t kNoLink = SIZE_MAX;

// One place in the walk: a block whose save goes on step by step, or a chain
// whose members are saved in list order.
struct Frame {
  cMdfBlock_t* block;  // null in a chain's frame
  cMdfBlockSaveState state;
  size_t parentLink;  // where the block's offset goes among its parent's links
  const cdeq_cMdfBlockP* chain;
  size_t member;  // a chain's frame: the next member to save
};

// Saves a block and the blocks it asks for with an explicit stack instead of
// recursion: however deep the tree runs, the call stack stays flat. The
// order of every placement and write is the one a recursion along the links
// would take, children before the block that links them.
class TreeSave {
 public:
  explicit TreeSave(cMdfBlockSaveContext* context) : context_(context) {}

  bool run(cMdfBlock_t* root, cMdfBlock_t* next) {
    push(root, next, kNoLink);
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (!frame.block) {
        nextMember();
        continue;
      }
      const cMdfBlock_vtable_t* table = frame.block->vtable;
      if (!table || (!table->saveStep && !table->save)) {
        finish(false);
      } else if (!table->saveStep) {
        finish(table->save(frame.block, context_, frame.state.next));
      } else {
        act(table->saveStep(frame.block, context_, &frame.state));
      }
    }
    return rootSaved_;
  }

 private:
  void push(cMdfBlock_t* block, cMdfBlock_t* next, size_t parentLink) {
    Frame frame{block, {}, parentLink, nullptr, 0};
    frame.state.next = next;
    frames_.push_back(std::move(frame));
  }

  void act(const cMdfBlockSaveStep& step) {
    switch (step.ask) {
      case Ask::done:
        return finish(true);
      case Ask::failed:
        return finish(false);
      case Ask::child:
        return saveChild(step.child, step.link);
      case Ask::chain:
        return saveChain(*step.chain, step.link);
    }
  }

  void setLink(cMdfBlockSaveState* state, size_t link, uint64_t offset) {
    if (link < state->links.size()) state->links[link] = offset;
  }

  void saveChild(cMdfBlock_t* child, size_t link) {
    cMdfBlockSaveState& state = frames_.back().state;
    if (context_->saved.count(child)) {
      state.childSaved = true;
      setLink(&state, link, child->offset);
      return;
    }
    push(child, nullptr, link);
  }

  void saveChain(const cdeq_cMdfBlockP& chain, size_t link) {
    for (const cMdfBlockRef& member : chain) cMdfBlock_placeOnce(member.get(), context_);
    setLink(&frames_.back().state, link, chain.empty() ? 0 : chain.front()->offset);
    frames_.push_back({nullptr, {}, kNoLink, &chain, 0});
  }

  void nextMember() {
    Frame& frame = frames_.back();
    const cdeq_cMdfBlockP& chain = *frame.chain;
    if (frame.member == chain.size()) {
      frames_.pop_back();
      return;
    }
    const size_t i = frame.member++;
    cMdfBlock_t* member = chain[i].get();
    if (!context_->saved.count(member)) {
      push(member, i + 1 < chain.size() ? chain[i + 1].get() : nullptr, kNoLink);
    }
  }

  // The block at the top is written (or failed): its parent learns so.
  void finish(bool ok) {
    cMdfBlock_t* block = frames_.back().block;
    const size_t parentLink = frames_.back().parentLink;
    frames_.pop_back();
    if (!ok) {
      context_->failed = true;
    } else {
      try {
        context_->saved.insert(block);
      } catch (...) {
        // Not remembered: a second parent writes it again at a new offset,
        // and each parent still links to a complete copy.
      }
    }
    if (frames_.empty()) {
      rootSaved_ = ok;
    } else if (frames_.back().block) {
      frames_.back().state.childSaved = ok;
      setLink(&frames_.back().state, parentLink, block->offset);
    }
  }

  cMdfBlockSaveContext* context_;
  std::vector<Frame> frames_;
  bool rootSaved_ = false;
};

}  // namespace

int64_t cMdfBlock_save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next) {
  if (!block || !context) return -1;
  if (context->saved.count(block)) return 1;
  try {
    return TreeSave(context).run(block, next) ? 1 : 0;
  } catch (...) {
    context->failed = true;
    return 0;
  }
}

void cMdfBlock_place(cMdfBlock_t* block, cMdfBlockSaveContext* context, bool padTo8) {
  try {
    context->moved.set(block->offset, context->nextOffset);
  } catch (...) {
    // Unremembered: references to this block are dropped, never wrong.
  }
  block->offset = context->nextOffset;
  uint64_t end = block->offset + block->header.length;
  if (padTo8) end = (end + 7) & ~static_cast<uint64_t>(7);
  context->nextOffset = end;
}

void cMdfBlock_placeSized(cMdfBlock_t* block, cMdfBlockSaveContext* context, uint64_t length) {
  block->header.length = length;
  cMdfBlock_place(block, context, false);
}

uint64_t cMdfBlock_referenceLink(cMdfBlockReference* reference, cMdfBlockSaveContext* context) {
  if (reference->offset == cMdfBlock_noLink) return 0;
  const uint64_t* found = context->moved.find(reference->offset);
  // A block placed at 0 is new to this save and never a reference's target.
  if (!found || reference->offset == 0) {
    reference->offset = cMdfBlock_noLink;
    return 0;
  }
  reference->offset = *found;
  return *found;
}

void cMdfBlock_placeFixed(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  const cMdfBlockHeader* blockTemplate = cMdfBlockHeader_getTemplate(block->header.type);
  if (blockTemplate) block->header.length = blockTemplate->length;
  cMdfBlock_place(block, context, false);
}

uint64_t cMdfBlock_saveLink(const cMdfBlockRef& child, cMdfBlockSaveContext* context) {
  if (!child) return 0;
  cMdfBlock_save(child.get(), context, nullptr);
  return child->offset;
}

uint64_t cMdfBlock_saveChain(const cdeq_cMdfBlockP& chain, cMdfBlockSaveContext* context) {
  for (const cMdfBlockRef& member : chain) cMdfBlock_placeOnce(member.get(), context);
  for (size_t i = 0; i < chain.size(); ++i) {
    cMdfBlock_save(chain[i].get(), context, i + 1 < chain.size() ? chain[i + 1].get() : nullptr);
  }
  return chain.empty() ? 0 : chain.front()->offset;
}

void cMdfBlock_placeOnce(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  if (!block || !block->vtable || !block->vtable->place) return;
  bool fresh = true;
  try {
    fresh = context->placed.insert(block);
  } catch (...) {
    // Unremembered, the block's save would place it again behind its
    // chain: a gap in the file, and the chain still links to where it was
    // first placed. Refuse such a save instead.
    context->failed = true;
  }
  if (fresh) block->vtable->place(block, context);
}

bool cMdfBlock_isPlaced(const cMdfBlock_t* block, const cMdfBlockSaveContext* context) {
  return context->placed.count(block) != 0;
}

uint64_t cMdfBlock_nextLink(const cMdfBlock_t* next) { return next ? next->offset : 0; }

bool cMdfBlock_writeHeaderAndLinks(const cMdfBlock_t* block, cMdfBlockSaveContext* context,
                                   const cMdfBlockLinks& links) {
  if (!block || !context || links.size() != block->header.linkCount) return false;
  const int64_t position = static_cast<int64_t>(block->offset);
  if (!seekGrowing(context->stream, position)) return false;
  cMdfBlockHeader_save(block, context->stream);
  if (cIO_tell(context->stream) != position + cMdfBlockHeader_size) return false;
  cSerializer serializer;
  cSerializer_ctor(&serializer, context->stream);
  bool ok = true;
  for (uint64_t link : links) ok = cSerializer_writeU64(&serializer, &link) && ok;
  return ok;
}

bool cMdfBlock_writeReserved(cSerializer* serializer, uint64_t count) {
  static const char kZeros[32] = {0};
  bool ok = true;
  while (count > 0) {
    const uint64_t piece = count < sizeof kZeros ? count : sizeof kZeros;
    ok = cSerializer_writeCsview(serializer, kZeros, piece) && ok;
    count -= piece;
  }
  return ok;
}

void cMdfKindCode::checkWrittenLength(const cMdfBlock_t* block, cIO_s* stream) {
  const uint64_t expected = block->offset + block->header.length;
  const int64_t actual = cIO_tell(stream);
  if (actual < 0 || static_cast<uint64_t>(actual) != expected) {
    ZF_LOGE("Error during save. Expected to be at %zu but stream is at %zu",
            static_cast<size_t>(expected), static_cast<size_t>(actual));
  }
}
