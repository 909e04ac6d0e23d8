#include "velquin/cMdfBlock.h"

#include <cstdlib>

namespace {

void releaseRecord(cMdfBlock_t* block) {
  cMdfBlock_dtor(block);
  ::operator delete(block);
}

}  // namespace

extern "C" {

carc_cMdfBlock carc_cMdfBlock_from_ptr(cMdfBlock_t* block) {
  if (!block) return {};
  auto* count = static_cast<int64_t*>(std::malloc(sizeof(int64_t)));
  if (!count) {
    releaseRecord(block);
    return {};
  }
  *count = 1;
  return {block, count};
}

carc_cMdfBlock carc_cMdfBlock_clone(carc_cMdfBlock handle) {
  if (handle.use_count) __atomic_fetch_add(handle.use_count, 1, __ATOMIC_RELAXED);
  return handle;
}

void carc_cMdfBlock_drop(carc_cMdfBlock* handle) {
  if (!handle || !handle->use_count) return;
  if (__atomic_sub_fetch(handle->use_count, 1, __ATOMIC_ACQ_REL) == 0) {
    releaseRecord(handle->get);
    std::free(handle->use_count);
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
