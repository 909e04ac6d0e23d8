#include "velquin/cMdfBlock.h"

#include <cstdlib>
#include <new>

namespace {

// The count the handles of a block share. When it drops to 0 the cell also
// queues the block for release, so releasing a tree needs no memory and no
// stack of its own.
struct SharedCount {
  int64_t count;  // first: the handles point here
  cMdfBlock_t* block;
  SharedCount* nextReleased;
};

// Blocks whose last handle went while this thread was releasing another
// block: the kind's destructor drops the handles it holds, and the blocks
// they lead to are released after it, one by one, instead of inside it.
thread_local SharedCount* tReleased = nullptr;
thread_local bool tReleasing = false;

void releaseRecord(cMdfBlock_t* block) {
  cMdfBlock_dtor(block);
  ::operator delete(block);
}

void release(SharedCount* cell) {
  cell->nextReleased = tReleased;
  tReleased = cell;
  if (tReleasing) return;
  tReleasing = true;
  while (SharedCount* next = tReleased) {
    tReleased = next->nextReleased;
    releaseRecord(next->block);
    std::free(next);
  }
  tReleasing = false;
}

}  // namespace

extern "C" {

carc_cMdfBlock carc_cMdfBlock_from_ptr(cMdfBlock_t* block) {
  if (!block) return {};
  void* memory = std::malloc(sizeof(SharedCount));
  if (!memory) {
    releaseRecord(block);
    return {};
  }
  auto* cell = new (memory) SharedCount{1, block, nullptr};
  return {block, &cell->count};
}

carc_cMdfBlock carc_cMdfBlock_clone(carc_cMdfBlock handle) {
  if (handle.use_count) __atomic_fetch_add(handle.use_count, 1, __ATOMIC_RELAXED);
  return handle;
}

void carc_cMdfBlock_drop(carc_cMdfBlock* handle) {
  if (!handle || !handle->use_count) return;
  if (__atomic_sub_fetch(handle->use_count, 1, __ATOMIC_ACQ_REL) == 0) {
    release(reinterpret_cast<SharedCount*>(handle->use_count));
  }
  *handle = {};
}

int64_t carc_cMdfBlock_use_count(carc_cMdfBlock handle) {
  return handle.use_count ? __atomic_load_n(handle.use_count, __ATOMIC_ACQUIRE) : 0;
}

void cMdfBlock_ctorInPlace(cMdfBlock_t* block, const cMdfBlockHeader* blockTemplate,
                           const cMdfBlock_vtable_t* table) {
  if (!block) return;
  block->header = blockTemplate ? *blockTemplate : cMdfBlockHeader{cMdfBlockType_none, 0, 0};
  block->vtable = table;
  block->offset = 0;
}

void cMdfBlock_dtor(cMdfBlock_t* block) {
  if (block && block->vtable && block->vtable->dtor) block->vtable->dtor(block);
}

int cMdfBlock_cmp(const cMdfBlock_t* first, const cMdfBlock_t* second) {
  if (first == second) return 0;
  if (!first) return 1;
  if (!second) return -1;
  if (first->header.type != second->header.type) {
    return first->header.type < second->header.type ? -1 : 1;
  }
  if (!first->vtable || !first->vtable->cmp) return 0;
  return first->vtable->cmp(first, second);
}

}  // extern "C"
