#include "velquin/cMdfBlock.h"
#include "velquin/cSerializer.h"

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

int64_t cMdfBlock_save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* previous) {
  if (!block || !context) return -1;
  if (context->saved.count(block)) return 1;
  if (!block->vtable || !block->vtable->save || !block->vtable->save(block, context, previous)) {
    context->failed = true;
    return 0;
  }
  try {
    context->saved.insert(block);
  } catch (...) {
    // Not remembered: a second parent writes it again at a new offset, and
    // each parent still links to a complete copy.
  }
  return 1;
}

void cMdfBlock_place(cMdfBlock_t* block, cMdfBlockSaveContext* context, bool padTo8) {
  block->offset = context->nextOffset;
  uint64_t end = block->offset + block->header.length;
  if (padTo8) end = (end + 7) & ~static_cast<uint64_t>(7);
  context->nextOffset = end;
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
  cMdfBlock_t* previous = nullptr;
  for (const cMdfBlockRef& member : chain) {
    cMdfBlock_save(member.get(), context, previous);
    previous = member.get();
  }
  return cMdfBlock_previousLink(previous);
}

uint64_t cMdfBlock_previousLink(const cMdfBlock_t* previous) {
  return previous ? previous->offset : 0;
}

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
