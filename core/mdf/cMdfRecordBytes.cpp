#include "velquin/cMdfRecordBytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "velquin/cIO_view.h"
#include "velquin/cMdfBlockPayload.h"
#include "velquin/cMdfBlock_DL.h"
#include "velquin/cMdfBlock_DZ.h"
#include "velquin/cMdfBlock_HL.h"
#include "velquin/cMdfInflateLimits.h"
#include "velquin/cReason.h"
#include "velquin/zf_log.h"

namespace {

struct Part {
  uint64_t start;  // position of its first byte in the stream
  uint64_t size;
  const cMdfBlock_t* block;
  // A compressed block that did not inflate as it states: its bytes are
  // skipped, never inflated again, and reads go on behind it.
  bool damaged = false;
};

// SIZE_MAX as the part marks a slot that holds nothing usable, as no part has that index.
struct Inflated {
  size_t part = SIZE_MAX;
  std::string bytes;
};

struct RecordBytes {
  cIO_s io;  // first, so a cIO_s* is a pointer to this record
  std::vector<Part> parts;
  uint64_t size = 0;
  uint64_t position = 0;
  size_t current = 0;  // part of the last read, where the next one most likely is
  Inflated inflated[2];
  size_t nextSlot = 0;
  // Where a transposed block inflates before it is un-transposed into its
  // slot; kept so that a walk does not allocate a block's size per block.
  std::string transposedScratch;
  // Where the bytes end for good: at a block memory ran out for, or that
  // would pass the inflate limit. What lies in front of it stays readable.
  uint64_t end = 0;
  // What the walk may still inflate: a block inflated again (a walk that
  // goes back) costs again, so going back and forth cannot inflate without end.
  uint64_t inflateAllowance = 0;
};

RecordBytes* of(const cIO_s* stream) {
  return reinterpret_cast<RecordBytes*>(const_cast<cIO_s*>(stream));
}

void endAtPart(RecordBytes* bytes, size_t index) {
  bytes->end = std::min(bytes->end, bytes->parts[index].start);
}

// Every read that meets the damage notes it (strict readers refuse it); the
// log and the block's note say it once.
void damagePart(RecordBytes* bytes, size_t index, const std::string& reason) {
  Part& part = bytes->parts[index];
  part.damaged = true;
  const auto* dz = static_cast<const cMdfBlock_DZ_t*>(part.block);
  char text[cReason_textSize];
  std::snprintf(
      text, sizeof text,
      "##DZ block at offset 0x%llx cannot be read (%s): its %llu bytes of records are skipped",
      static_cast<unsigned long long>(dz->offset), reason.c_str(),
      static_cast<unsigned long long>(part.size));
  cReason_noteDamage(cReasonCode_decompress, text);
  if (!dz->damage.empty()) return;
  dz->damage = text;
  ZF_LOGW("%s", text);
}

void appendList(const cMdfBlock_DL_t* list, std::vector<const cMdfBlock_t*>* parts) {
  for (const cMdfBlockRef& block : list->blocks) parts->push_back(block.get());
}

// For a compressed block this is the length it states for its inflated bytes, so positions can be
// laid out without inflating anything.
uint64_t partSize(const cMdfBlock_t* block) {
  if (const cMdfBlock_DZ_t* dz = cMdfBlock_t_to_cMdfBlock_DZ_t(block)) return dz->originalLength;
  return cMdfBlockHeader_getDataSize(&block->header);
}

struct LaidOut {
  const cMdfBlock_t* block;
  uint64_t size;
};

void layOutList(const cMdfBlock_DL_t* list, std::vector<LaidOut>* out) {
  constexpr uint8_t kEqualLength = 1;
  const size_t count = list->blocks.size();
  for (size_t index = 0; index < count; ++index) {
    const cMdfBlock_t* block = list->blocks[index].get();
    uint64_t size = partSize(block);
    // A list of equal lengths says where the block behind a compressed one
    // starts, whatever the compressed block states: damage to what it
    // states then costs that block alone.
    if ((list->flags & kEqualLength) && index + 1 < count && block &&
        block->header.type == cMdfBlockType_DZ) {
      size = list->equalLength;
    }
    out->push_back({block, size});
  }
}

// The blocks holding the bytes in order, each with the bytes it takes.
void layOut(const cMdfBlock_t* storage, std::vector<LaidOut>* out) {
  const cMdfBlock_DL_t* list = cMdfBlock_t_to_cMdfBlock_DL_t(storage);
  if (const cMdfBlock_HL_t* header = cMdfBlock_t_to_cMdfBlock_HL_t(storage)) {
    list = cMdfBlock_t_to_cMdfBlock_DL_t(header->firstList.get());
    if (!list) return;
  }
  if (!list) {
    if (cMdfRecordBytes_isStorage(storage)) out->push_back({storage, partSize(storage)});
    return;
  }
  layOutList(list, out);
  for (const cMdfBlockRef& next : list->following) {
    layOutList(static_cast<const cMdfBlock_DL_t*>(next.get()), out);
  }
}

// The part holding position (which is below the stream's size).
size_t findPart(RecordBytes* bytes, uint64_t position) {
  const Part& guess = bytes->parts[bytes->current];
  // The second test subtracts instead of computing start + size, and the first one guarantees that
  // the difference is not negative.
  if (position >= guess.start && position - guess.start < guess.size) return bytes->current;
  // Finds the first part that starts after position and steps back one. With starts 0, 100 and
  // 250, position 100 gives the part at 250 and so index 1.
  auto after = std::upper_bound(bytes->parts.begin(), bytes->parts.end(), position,
                                [](uint64_t at, const Part& part) { return at < part.start; });
  // Parts of size 0 share their start with the next one; upper_bound skips them.
  return static_cast<size_t>(after - bytes->parts.begin()) - 1;
}

// May return fewer bytes than asked for when the source does; the caller treats that as the end of
// the data.
int64_t readPlain(const Part& part, uint64_t offset, void* buffer, uint64_t count) {
  const auto* payload = static_cast<const cMdfBlockPayload_t*>(part.block);
  if (!payload->source) return -1;
  const uint64_t at = payload->dataOffset + offset;
  // The first test catches a sum that wrapped, the second one an offset that the signed seek could
  // not express.
  if (at < offset || at > static_cast<uint64_t>(INT64_MAX) ||
      cIO_seek(payload->source, static_cast<int64_t>(at), cIO_seekDirection_start) !=
          static_cast<int64_t>(at)) {
    return -1;
  }
  return cIO_read(payload->source, buffer, count);
}

const std::string* inflatedBytes(RecordBytes* bytes, size_t index) {
  for (const Inflated& slot : bytes->inflated) {
    if (slot.part == index) return &slot.bytes;
  }
  if (bytes->parts[index].damaged) {
    const auto* damaged = static_cast<const cMdfBlock_DZ_t*>(bytes->parts[index].block);
    cReason_noteDamage(cReasonCode_decompress, damaged->damage.c_str());
    return nullptr;
  }
  Inflated& slot = bytes->inflated[bytes->nextSlot];
  bytes->nextSlot = (bytes->nextSlot + 1) % 2;
  slot.part = SIZE_MAX;
  std::string reason;
  const auto* dz = static_cast<const cMdfBlock_DZ_t*>(bytes->parts[index].block);
  // A block above the limit of one block is refused by inflation, saying so.
  const bool inflatable = dz->originalLength <= cMdf_getInflateLimits().blockBytes;
  if (inflatable && dz->originalLength > bytes->inflateAllowance) {
    ZF_LOGE(
        "##DZ block at offset %lu is not inflated: with it the walk would inflate more "
        "than the inflate limit of a file (%llu bytes)",
        static_cast<unsigned long>(dz->offset),
        static_cast<unsigned long long>(cMdf_getInflateLimits().totalBytes));
    endAtPart(bytes, index);
    return nullptr;
  }
  if (inflatable) bytes->inflateAllowance -= dz->originalLength;
  if (!cMdfBlock_DZ_inflate(dz, &slot.bytes, &reason, &bytes->transposedScratch)) {
    std::string().swap(slot.bytes);
    std::string().swap(bytes->transposedScratch);
    damagePart(bytes, index, reason);
    return nullptr;
  }
  if (slot.bytes.size() != bytes->parts[index].size) {
    std::string().swap(slot.bytes);
    damagePart(bytes, index,
               "it inflates to " + std::to_string(dz->originalLength) +
                   " bytes where its list places the next block " +
                   std::to_string(bytes->parts[index].size) + " bytes on");
    return nullptr;
  }
  slot.part = index;
  return &slot.bytes;
}

int64_t readPart(RecordBytes* bytes, size_t index, uint64_t offset, void* buffer, uint64_t count) {
  const Part& part = bytes->parts[index];
  if (part.block->header.type != cMdfBlockType_DZ) return readPlain(part, offset, buffer, count);
  const std::string* inflated = inflatedBytes(bytes, index);
  if (!inflated) return -1;
  std::memcpy(buffer, inflated->data() + offset, count);
  return static_cast<int64_t>(count);
}

int64_t read(cIO_s* stream, void* buffer, uint64_t length) {
  RecordBytes* bytes = of(stream);
  if (bytes->position >= bytes->end && bytes->end < bytes->size) return -1;
  auto* out = static_cast<unsigned char*>(buffer);
  // Damaged blocks are skipped, not read: a read stops in front of one and
  // one that starts in it fails; cMdfRecordBytes_resumeAfter says where the
  // bytes go on.
  uint64_t done = 0;
  try {
    while (done < length && bytes->position < bytes->end) {
      const size_t index = findPart(bytes, bytes->position);
      bytes->current = index;
      const Part& part = bytes->parts[index];
      const uint64_t offset = bytes->position - part.start;
      const uint64_t wanted = std::min(length - done, part.size - offset);
      const int64_t got = readPart(bytes, index, offset, out + done, wanted);
      if (got < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
      done += static_cast<uint64_t>(got);
      bytes->position += static_cast<uint64_t>(got);
      // A block cut short by the end of the file ends the bytes there.
      if (static_cast<uint64_t>(got) < wanted) break;
    }
  } catch (const std::bad_alloc&) {
    endAtPart(bytes, bytes->current);
    return done > 0 ? static_cast<int64_t>(done) : -1;
  }
  return static_cast<int64_t>(done);
}

// The part's bytes from offset on where they lie in memory: an inflated
// block, or a stored one whose file lends its bytes.
const uint8_t* viewPart(RecordBytes* bytes, size_t index, uint64_t offset, uint64_t* available) {
  const Part& part = bytes->parts[index];
  *available = 0;
  if (part.block->header.type == cMdfBlockType_DZ) {
    const std::string* inflated = inflatedBytes(bytes, index);
    if (!inflated || offset >= inflated->size()) return nullptr;
    *available = std::min<uint64_t>(inflated->size(), part.size) - offset;
    return reinterpret_cast<const uint8_t*>(inflated->data()) + offset;
  }
  const auto* payload = static_cast<const cMdfBlockPayload_t*>(part.block);
  const uint64_t at = payload->dataOffset + offset;
  uint64_t lent = 0;
  const uint8_t* view = at < offset ? nullptr : cIO_view(payload->source, at, &lent);
  if (!view) return nullptr;
  // A block cut short by the end of the file ends the bytes there.
  *available = std::min(lent, part.size - offset);
  return view;
}

int64_t tell(const cIO_s* stream) { return static_cast<int64_t>(of(stream)->position); }

int64_t seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  RecordBytes* bytes = of(stream);
  uint64_t target = 0;
  switch (origin) {
    case cIO_seekDirection_start:
      target = static_cast<uint64_t>(offset);
      break;
    case cIO_seekDirection_current:
      // The addition is modulo 2^64, so a negative offset moves back: position 100 and offset -40
      // give 60.
      target = bytes->position + static_cast<uint64_t>(offset);
      break;
    case cIO_seekDirection_end:
      target = bytes->size + static_cast<uint64_t>(offset);
      break;
  }
  // As the payload streams do: the position never leaves the bytes.
  bytes->position = std::min(target, bytes->size);
  return static_cast<int64_t>(std::min<uint64_t>(bytes->position, INT64_MAX));
}

// Frees the record with its inflated copies; the blocks and their source streams are not touched.
int close(cIO_s* stream) {
  delete of(stream);
  return 0;
}

// Its address also identifies streams made here: cMdfRecordBytes_view compares it before casting
// the stream to a RecordBytes.
const cIO_vtable_t kTable = {read, nullptr, tell, seek, close};

}  // namespace

// Appends to parts without clearing it. A list contributes its own blocks and then those of the
// lists following it, in that order, which is the order of the bytes in the stream.
void cMdfRecordBytes_parts(const cMdfBlock_t* storage, std::vector<const cMdfBlock_t*>* parts) {
  if (!storage || !parts) return;
  const cMdfBlock_DL_t* list = cMdfBlock_t_to_cMdfBlock_DL_t(storage);
  // A header block stands for its first list; without one it has no parts, and the early return
  // keeps it from being added as a part itself.
  if (const cMdfBlock_HL_t* header = cMdfBlock_t_to_cMdfBlock_HL_t(storage)) {
    list = cMdfBlock_t_to_cMdfBlock_DL_t(header->firstList.get());
    if (!list) return;
  }
  if (!list) {
    if (cMdfRecordBytes_isStorage(storage)) parts->push_back(storage);
    return;
  }
  appendList(list, parts);
  for (const cMdfBlockRef& next : list->following) {
    appendList(static_cast<const cMdfBlock_DL_t*>(next.get()), parts);
  }
}

extern "C" {

bool cMdfRecordBytes_isStorage(const cMdfBlock_t* block) {
  if (!block) return false;
  switch (block->header.type) {
    case cMdfBlockType_DT:
    case cMdfBlockType_SD:
    case cMdfBlockType_DZ:
    case cMdfBlockType_DL:
    case cMdfBlockType_HL:
      return true;
    default:
      return false;
  }
}

cIO_s* cMdfRecordBytes_open(const cMdfBlock_t* storage) {
  if (!cMdfRecordBytes_isStorage(storage)) return nullptr;
  RecordBytes* bytes = new (std::nothrow) RecordBytes();
  if (!bytes) return nullptr;
  bytes->io.vtable = &kTable;
  try {
    std::vector<LaidOut> blocks;
    layOut(storage, &blocks);
    bytes->parts.reserve(blocks.size());
    for (const LaidOut& laidOut : blocks) {
      const cMdfBlock_t* block = laidOut.block;
      const uint64_t size = laidOut.size;
      if (size == 0) continue;
      if (bytes->size + size < size) {  // no stream is that long: the sizes are damaged
        ZF_LOGE("##%s block at offset %lu: its blocks state more bytes than a file can hold",
                cMdfBlockType_id(storage->header.type) + 2,
                static_cast<unsigned long>(storage->offset));
        break;
      }
      bytes->parts.push_back({bytes->size, size, block});
      bytes->size += size;
    }
    bytes->end = bytes->size;
    bytes->inflateAllowance = cMdf_getInflateLimits().totalBytes;
  } catch (const std::bad_alloc&) {
    delete bytes;
    return nullptr;
  }
  return &bytes->io;
}

const uint8_t* cMdfRecordBytes_view(cIO_s* stream, uint64_t position, uint64_t* available) {
  if (available) *available = 0;
  if (!stream || stream->vtable != &kTable || !available) return nullptr;
  RecordBytes* bytes = of(stream);
  if (position >= bytes->end) return nullptr;
  try {
    const size_t index = findPart(bytes, position);
    bytes->current = index;
    return viewPart(bytes, index, position - bytes->parts[index].start, available);
  } catch (const std::bad_alloc&) {
    endAtPart(bytes, bytes->current);
    return nullptr;
  }
}

uint64_t cMdfRecordBytes_resumeAfter(cIO_s* stream, uint64_t from, uint64_t to) {
  if (!stream || stream->vtable != &kTable) return UINT64_MAX;
  RecordBytes* bytes = of(stream);
  if (from >= bytes->size || bytes->parts.empty()) return UINT64_MAX;
  for (size_t index = findPart(bytes, from); index < bytes->parts.size(); ++index) {
    const Part& part = bytes->parts[index];
    if (part.start >= to || part.start >= bytes->end) return UINT64_MAX;
    if (!part.damaged) continue;
    uint64_t resume = part.start + part.size;
    while (++index < bytes->parts.size() && bytes->parts[index].damaged) {
      resume = bytes->parts[index].start + bytes->parts[index].size;
    }
    return resume < bytes->end ? resume : UINT64_MAX;
  }
  return UINT64_MAX;
}

uint64_t cMdfRecordBytes_size(const cMdfBlock_t* storage) {
  std::vector<LaidOut> blocks;
  try {
    layOut(storage, &blocks);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  uint64_t size = 0;
  for (const LaidOut& block : blocks) {
    const uint64_t part = block.size;
    if (size + part < part) break;
    size += part;
  }
  return size;
}

// The first block with a recognised kind decides for the whole storage; a compressed one counts as
// the type it held before compression. Storage without parts is taken as ##DT.
cMdfBlockType_t cMdfRecordBytes_originalKind(const cMdfBlock_t* storage) {
  std::vector<const cMdfBlock_t*> blocks;
  try {
    cMdfRecordBytes_parts(storage, &blocks);
  } catch (const std::bad_alloc&) {
    return cMdfBlockType_DT;
  }
  for (const cMdfBlock_t* block : blocks) {
    if (block->header.type == cMdfBlockType_SD) return cMdfBlockType_SD;
    const cMdfBlock_DZ_t* dz = cMdfBlock_t_to_cMdfBlock_DZ_t(block);
    if (dz && std::memcmp(dz->originalType, "SD", 2) == 0) return cMdfBlockType_SD;
    if (block->header.type == cMdfBlockType_DT || dz) return cMdfBlockType_DT;
  }
  return cMdfBlockType_DT;
}

}  // extern "C"

void cMdfRecordBytes_damage(const cMdfBlock_t* storage, std::vector<std::string>* notes) {
  if (!notes) return;
  std::vector<const cMdfBlock_t*> blocks;
  cMdfRecordBytes_parts(storage, &blocks);
  for (const cMdfBlock_t* block : blocks) {
    const cMdfBlock_DZ_t* dz = cMdfBlock_t_to_cMdfBlock_DZ_t(block);
    if (!dz || dz->damage.empty()) continue;
    if (std::find(notes->begin(), notes->end(), dz->damage) == notes->end()) {
      notes->push_back(dz->damage);
    }
  }
}
