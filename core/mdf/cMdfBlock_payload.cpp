#include "mdf/cMdfBlock_payload.h"

namespace {

uint64_t payloadSize(const cMdfBlockPayload_t* block) {
  return cMdfBlockHeader_getDataSize(&block->header);
}

// Moves the source to payload position target; false when it lands elsewhere.
bool seekSource(const cMdfBlockPayload_t* block, uint64_t target) {
  if (!block->source) return false;
  const uint64_t absolute = block->dataOffset + target;
  if (absolute < block->dataOffset || absolute > static_cast<uint64_t>(INT64_MAX)) return false;
  const int64_t wanted = static_cast<int64_t>(absolute);
  return cIO_seek(block->source, wanted, cIO_seekDirection_start) == wanted;
}

}  // namespace

void cMdfBlockPayload_init(cMdfBlockPayload_t* block, const cIO_vtable_t* payloadTable) {
  block->payload.io.vtable = payloadTable;
  block->payload.position = 0;
  block->payload.block = block;
}

bool cMdfBlockPayload_adoptSource(cMdfBlockPayload_t* block, cIO_s* source) {
  if (!source) return false;
  const int64_t size = cIO_getSize(source);
  if (size < 0 || cIO_seek(source, 0, cIO_seekDirection_start) != 0) return false;
  block->source = source;
  block->ownsSource = true;
  block->dataOffset = 0;
  block->header.length = cMdfBlockHeader_size + static_cast<uint64_t>(size);
  return true;
}

bool cMdfBlockPayload_load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache*,
                           const cMdfBlockHeader* header, bool) {
  auto* payload = static_cast<cMdfBlockPayload_t*>(block);
  const int64_t start = cIO_tell(stream);
  if (start < 0) return false;
  // Only the length is taken over: the payload is everything behind the
  // header, whatever link count the file states.
  payload->header.length = header->length;
  payload->dataOffset = static_cast<uint64_t>(start);
  payload->source = stream;
  payload->ownsSource = false;
  return true;
}

bool cMdfBlockPayload_save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t*) {
  auto* payload = static_cast<cMdfBlockPayload_t*>(block);
  // The length becomes the payload the block has: all of an owned source,
  // and no more of the file than it holds behind the header. A length
  // claimed past the file's end would be written as zeros behind the bytes
  // copied, and the saved file would read them back as records.
  const int64_t size = payload->source ? cIO_getSize(payload->source) : -1;
  if (size >= 0) {
    const uint64_t end = static_cast<uint64_t>(size);
    const uint64_t held = end > payload->dataOffset ? end - payload->dataOffset : 0;
    if (payload->ownsSource || held < payloadSize(payload)) {
      payload->header.length = cMdfBlockHeader_size + held;
    }
  }
  cMdfBlock_place(block, context, true);
  const cMdfBlockLinks noLinks;
  if (!cMdfBlock_writeHeaderAndLinks(block, context, noLinks)) return true;
  // Write failures surface when the written file is read.
  if (cMdfBlockPayload_seek(&payload->payload.io, 0, cIO_seekDirection_start) == 0) {
    cIO_cat(&payload->payload.io, context->stream);
  }
  return true;
}

void cMdfBlockPayload_releaseSource(cMdfBlockPayload_t* block) {
  if (block->ownsSource && block->source) cIO_close(block->source);
  block->source = nullptr;
  block->ownsSource = false;
}

cMdfBlockPayload_t* cMdfBlockPayload_of(const cIO_s* stream) {
  return reinterpret_cast<const cMdfBlockPayloadIO*>(stream)->block;
}

int64_t cMdfBlockPayload_read(cIO_s* stream, void* buffer, uint64_t length,
                              cMdfPayloadAdvance advance) {
  cMdfBlockPayload_t* block = cMdfBlockPayload_of(stream);
  const uint64_t position = block->payload.position;
  const uint64_t size = payloadSize(block);
  const uint64_t remaining = position < size ? size - position : 0;
  const uint64_t wanted = length < remaining ? length : remaining;
  if (wanted == 0) return 0;
  if (!seekSource(block, position)) return -1;
  const int64_t got = cIO_read(block->source, buffer, wanted);
  if (advance == cMdfPayloadAdvance::byRequested) {
    block->payload.position = position + wanted;
  } else if (got > 0) {
    // A failing source read (negative) must not move the position backwards.
    block->payload.position = position + static_cast<uint64_t>(got);
  }
  return got;
}

int64_t cMdfBlockPayload_tell(const cIO_s* stream) {
  return static_cast<int64_t>(cMdfBlockPayload_of(stream)->payload.position);
}

int64_t cMdfBlockPayload_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  cMdfBlockPayload_t* block = cMdfBlockPayload_of(stream);
  const uint64_t size = payloadSize(block);
  uint64_t target = 0;
  switch (origin) {
    case cIO_seekDirection_start:
      target = static_cast<uint64_t>(offset);
      break;
    case cIO_seekDirection_current:
      target = block->payload.position + static_cast<uint64_t>(offset);
      break;
    case cIO_seekDirection_end:
      target = size;
      break;
    default:
      break;
  }
  // Offsets are taken as unsigned, so a target before the start clamps to
  // the end as well: the position never leaves the payload.
  if (target > size) target = size;
  if (!seekSource(block, target)) return -1;
  block->payload.position = target;
  return static_cast<int64_t>(target);
}
