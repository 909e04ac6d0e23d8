#include "velquin/cIterator_dgRaw.h"

#include <new>

#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"

namespace {

struct cIterator_dgRaw : cIterator {
  cMdfRawRecord record;
  cMdf* file;
  cMdfBlock_DG_t* group;
  uint64_t position;
  // Opened once, so a compressed block is inflated once for all its records.
  cMdfOwnedStream records;
};

constexpr uint32_t kNoRecord = 0xFFFFFFFFu;

void* next(cIterator* iterator) {
  auto* raw = static_cast<cIterator_dgRaw*>(iterator);
  if (!raw->records && raw->group) raw->records.reset(cMdfRecordBytes_open(raw->group->data.get()));
  uint32_t size =
      cMdfBlock_DG_readRawRecord(raw->records.get(), raw->group, raw->position, &raw->record);
  // Records behind damaged blocks are read as a walk of the messages reads them.
  while (size == kNoRecord) {
    const uint64_t behind =
        cMdfBlock_DG_resumePosition(raw->group, raw->records.get(), raw->position, UINT64_MAX);
    if (behind == UINT64_MAX) return nullptr;
    raw->position = behind;
    size = cMdfBlock_DG_readRawRecord(raw->records.get(), raw->group, raw->position, &raw->record);
  }
  // A size of 0 would never move the walk forward. Sizes are taken unsigned:
  // a large variable-length record is a record, not the end of the data.
  if (size == 0) return nullptr;
  raw->position += size;
  return &raw->record;
}

void destroy(cIterator* iterator) { delete static_cast<cIterator_dgRaw*>(iterator); }

const cIterator_vtable_t kTable = {next, destroy};

}  // namespace

extern "C" cIterator* cIterator_dgRaw_ctor(cMdf* file, cMdfBlock_DG_t* group) {
  if (file == nullptr) return nullptr;
  auto* iterator = new (std::nothrow) cIterator_dgRaw();
  if (iterator == nullptr) return nullptr;
  iterator->vtable = &kTable;
  iterator->file = file;
  iterator->group = group;
  iterator->position = 0;
  return iterator;
}
