/*
 * Writes an MDF file piece by piece while records are still arriving. Opening writes the
 * identification and header blocks, and adding a group writes its blocks and joins them to the
 * header's chain. Records are filled in place in the group's buffer and committed, and a full
 * buffer becomes one data block. New blocks go to the end of the file, and only then is an earlier
 * block written again in place to link to them. The operations share the writer's end offset and a
 * failure flag that stops further adding, committing and flushing. Finishing fills in the record
 * counts and must come before closing.
 */
#include "velquin/cMdfWriter.h"

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mdf/cMdfBlock_kinds.h"
#include "mdf/cMdfWriterGroup.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_DL.h"
#include "velquin/cMdfBlock_DZ.h"
#include "velquin/cMdfBlock_FH.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfBlock_TX.h"
#include "velquin/cReason.h"

namespace {

constexpr uint64_t kDefaultBlockBytes = 1 << 20;
// Cycle counts are not valid until the writer finishes.
constexpr uint16_t kCycleCountsInvalid = 1;
constexpr uint8_t kTimeOffsetsValid = 0x2;
constexpr char kShortWrite[] = "a write to the file fell short (is the disk full?)";

// The holder owns the new block and the returned pointer only borrows it, so it is good for as
// long as some reference is held. Kind has to match type, because the cast is unchecked. Null
// means the block could not be made, and callers test for it.
template <class Kind>
Kind* make(cMdfBlockType_t type, cMdfBlockRef* holder) {
  *holder = cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_constructKind(type)));
  return static_cast<Kind*>(holder->get());
}

// Rounds up to a multiple of 8 and leaves multiples alone: 13 becomes 16, 16 stays 16.
uint64_t alignedTo8(uint64_t offset) { return (offset + 7) & ~uint64_t{7}; }

// What the writer keeps for one data group. The buffer has a fixed size that is a whole number of
// records; used counts its filled bytes, while count runs over all records committed since the
// group was added and is not reset by a flush.
struct Group {
  uint32_t recordBytes;
  cMdfBlockRef dg;
  std::vector<uint8_t> records;  // whole records not yet in a block
  size_t used = 0;
  uint64_t count = 0;
  cMdfBlockRef firstBlock;  // linked from the data group while it is the only one
  cMdfBlockRef lastList;    // the list the next block's list is chained behind

  cMdfBlock_DG_t* dataGroup() const { return static_cast<cMdfBlock_DG_t*>(dg.get()); }
  cMdfBlock_CG_t* channelGroup() const {
    // Records are counted on the first channel group alone, so the built data group must hold at
    // least one.
    return static_cast<cMdfBlock_CG_t*>(dataGroup()->channelGroups.front().get());
  }
};

// The blocks a save is to take as written where they are: it links to them
// and writes none of them again.
struct Written {
  // Borrowed pointers: the references they came from have to outlive the save.
  std::vector<cMdfBlock_t*> blocks;

  Written& add(const cMdfBlockRef& block) {
    // Optional links, such as a comment that was not given, are empty and simply left out.
    if (block) blocks.push_back(block.get());
    return *this;
  }
  template <class Blocks>
  Written& addAll(const Blocks& chain) {
    for (const cMdfBlockRef& member : chain) add(member);
    return *this;
  }
};

// Passes the writer's writes through and remembers whether one of them, or a
// seek, fell short: parts of a block's save do not report a failed write,
// and a file cut short by a full disk must never be taken for a whole one.
struct CheckedStream {
  // of() casts the stream pointer straight back to the whole record, which holds only while this
  // member stays first.
  cIO_s io;  // first: a cIO_s* is a pointer to this record
  cIO_s* inner;
  bool failed;

  static CheckedStream* of(const cIO_s* stream) {
    return reinterpret_cast<CheckedStream*>(const_cast<cIO_s*>(stream));
  }
  static int64_t write(cIO_s* stream, const void* data, uint64_t length) {
    CheckedStream* self = of(stream);
    const int64_t written = cIO_write(self->inner, data, length);
    // Both an error and a partial count set the flag. Nothing in this record clears it again, so a
    // later good write cannot hide an earlier short one.
    if (written < 0 || static_cast<uint64_t>(written) != length) self->failed = true;
    return written;
  }
  static int64_t tell(const cIO_s* stream) { return cIO_tell(of(stream)->inner); }
  static int64_t seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
    CheckedStream* self = of(stream);
    const int64_t position = cIO_seek(self->inner, offset, origin);
    if (position < 0) self->failed = true;
    return position;
  }
};

const cIO_vtable_t kCheckedTable = {nullptr, CheckedStream::write, CheckedStream::tell,
                                    CheckedStream::seek, nullptr};

}  // namespace

// The stream pointer leads into the writer's own checked member once it is open, so a writer must
// not be copied or moved.
struct cMdfWriter {
  CheckedStream checked{{&kCheckedTable}, nullptr, false};
  cIO_s* stream = nullptr;
  cMdfWriterOptions options{};
  cMdfBlockRef id;
  cMdfBlockRef hd;
  std::vector<std::unique_ptr<Group>> groups;  // in the order of the header's chain
  uint64_t end = 0;                            // where the file's bytes end
  bool failed = false;
  bool finished = false;
  std::string compressed;
  std::vector<uint8_t> transposed;

  // A write that fell short is why anything after it failed.
  bool fail(cReasonCode code, const char* what) {
    failed = true;
    // A short write takes precedence over the caller's reason, since the later error is most
    // likely its consequence.
    if (checked.failed) return cReason_set(cReasonCode_io, "%s", kShortWrite);
    return cReason_set(code, "%s", what);
  }
  // Called at the end of every operation: a write that fell short anywhere
  // fails it.
  bool wroteAll() { return !checked.failed || fail(cReasonCode_io, kShortWrite); }

  // Writes a block tree that is new to the file at its end.
  bool saveNew(cMdfBlock_t* block) {
    cMdfBlockSaveContext context;
    context.stream = stream;
    // Blocks start on multiples of 8, so up to 7 bytes may lie between the old end and the new
    // block.
    context.nextOffset = alignedTo8(end);
    const bool ok = cMdfBlock_save(block, &context, nullptr) > 0 && !context.failed;
    // The end moves on even if the save failed, and never moves back.
    if (context.nextOffset > end) end = context.nextOffset;
    return ok || fail(cReasonCode_io, "a block could not be written");
  }

  // Writes a block again where it is, with the links it holds now.
  bool rewrite(cMdfBlock_t* block, cMdfBlock_t* next, const Written& written) {
    cMdfBlockSaveContext context;
    context.stream = stream;
    // Saving starts at the block's own offset and the writer's end is left alone. The block must
    // therefore need no more room than it took the first time, or it would run over what lies
    // behind it.
    context.nextOffset = block->offset;
    // The identification block is written where the stream stands.
    if (cIO_seek(stream, static_cast<int64_t>(block->offset), cIO_seekDirection_start) < 0) {
      return fail(cReasonCode_io, "the stream cannot seek");
    }
    // Listed blocks count as both placed and saved, so the save uses the offsets they already
    // have. A linked block missing from the list would be taken for a new one and written again
    // behind this block.
    for (cMdfBlock_t* linked : written.blocks) {
      context.saved.insert(linked);
      context.placed.insert(linked);
    }
    if (next) {
      context.saved.insert(next);
      context.placed.insert(next);
    }
    const bool ok = cMdfBlock_save(block, &context, next) > 0 && !context.failed;
    return ok || fail(cReasonCode_io, "a block could not be written again");
  }
};

namespace {

// Builds the blocks at the front of the file in memory and writes them with one save that starts
// at the identification block and reaches the others through its links. The end offset it leaves
// is where the first group goes.
bool writeHead(cMdfWriter* writer) {
  cMdfBlockRef fhHolder, fhComment, hdComment;
  auto* id = make<cMdfBlock_ID_t>(cMdfBlockType_ID, &writer->id);
  auto* hd = make<cMdfBlock_HD_t>(cMdfBlockType_HD, &writer->hd);
  auto* fh = make<cMdfBlock_FH_t>(cMdfBlockType_FH, &fhHolder);
  auto* history = make<cMdfBlock_MD_t>(cMdfBlockType_MD, &fhComment);
  if (!id || !hd || !fh || !history) return writer->fail(cReasonCode_memory, "out of memory");
  const cMdfWriterOptions& options = writer->options;
  id->formatVersion = "4.10    ";
  id->programIdentifier = "velquin ";
  id->versionNumber = 410;
  // The file is marked as having unreliable counts from the start; cMdfWriter_finish clears the
  // mark once the counts are in place.
  id->finalizationFlags = kCycleCountsInvalid;
  id->headerBlock = writer->hd;
  hd->startTimeNs = static_cast<uint64_t>(options.startTimeNs);
  hd->timeZoneOffsetMinutes = options.timeZoneMinutes;
  hd->daylightSavingOffsetMinutes = options.daylightSavingMinutes;
  hd->timeFlags = options.timeOffsetsValid ? kTimeOffsetsValid : 0;
  if (options.comment && options.commentLength) {
    const std::string text(options.comment, options.commentLength);
    // A single '<' anywhere in the comment makes it an MD block; text without one becomes a TX
    // block.
    const bool xml = text.find('<') != std::string::npos;
    if (xml) {
      if (auto* md = make<cMdfBlock_MD_t>(cMdfBlockType_MD, &hdComment)) md->text = text;
    } else if (auto* tx = make<cMdfBlock_TX_t>(cMdfBlockType_TX, &hdComment)) {
      tx->text = text;
    }
    hd->comment = hdComment;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  fh->timeNs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  history->text =
      "<FHcomment><TX>written as frames arrived</TX><tool_id>velquin</tool_id>"
      "<tool_vendor>velquin</tool_vendor><tool_version>1</tool_version></FHcomment>";
  fh->comment = fhComment;
  hd->fileHistories.push_back(fhHolder);
  cMdfBlockSaveContext context;
  context.stream = writer->stream;
  const bool ok = cMdfBlock_save(id, &context, nullptr) > 0 && !context.failed;
  writer->end = context.nextOffset;
  return ok || writer->fail(cReasonCode_io, "the file's head could not be written");
}

// The blocks a data group links to, leaving out the next data group, which rewrite() takes
// separately.
Written linksOf(const cMdfBlock_DG_t* dg) {
  return Written().add(dg->data).add(dg->comment).addAll(dg->channelGroups);
}

// A data group joins the file once its blocks are written: then the block
// in front of it in the header's chain links to it.
Group* addGroup(cMdfWriter* writer, const cMdfWriterGroupLayout& layout) {
  auto group = std::make_unique<Group>();
  group->recordBytes = layout.recordBytes;
  group->dg = cMdfWriterGroup_build(layout);
  if (!group->dg) return writer->fail(cReasonCode_memory, "out of memory"), nullptr;
  const uint64_t blockBytes =
      writer->options.blockBytes ? writer->options.blockBytes : kDefaultBlockBytes;
  // Whole records only, and at least one: with 100 block bytes and 24-byte records a block holds 4
  // records or 96 bytes, and with 200-byte records it holds one. The record length must not be
  // zero here.
  const uint64_t perBlock = blockBytes / layout.recordBytes ? blockBytes / layout.recordBytes : 1;
  group->records.assign(perBlock * layout.recordBytes, 0);
  if (!writer->saveNew(group->dg.get())) return nullptr;
  auto* hd = static_cast<cMdfBlock_HD_t*>(writer->hd.get());
  hd->dataGroups.push_back(group->dg);
  bool linked = false;
  // Only the first group is linked from the header block itself. Later ones are linked from the
  // group before, so the header need not be written again for them.
  if (writer->groups.empty()) {
    linked = writer->rewrite(
        hd, nullptr, Written().add(hd->comment).addAll(hd->dataGroups).addAll(hd->fileHistories));
  } else {
    cMdfBlock_DG_t* dg = writer->groups.back()->dataGroup();
    linked = writer->rewrite(dg, group->dg.get(), linksOf(dg));
  }
  if (!linked) return nullptr;
  writer->groups.push_back(std::move(group));
  return writer->groups.back().get();
}

// Writing a data group again also writes its link to the next one. Without this lookup, relinking
// the data of an earlier group would cut off the groups behind it. The last group gets null.
cMdfBlock_t* nextDataGroup(cMdfWriter* writer, const Group* group) {
  for (size_t i = 0; i + 1 < writer->groups.size(); ++i) {
    if (writer->groups[i].get() == group) return writer->groups[i + 1]->dg.get();
  }
  return nullptr;
}

// Records as a matrix read column by column: what deflates best, as byte c
// of every record changes little from one record to the next.
void transpose(const uint8_t* records, size_t count, size_t width, std::vector<uint8_t>* out) {
  // Three records of width 2, a0 a1 b0 b1 c0 c1, come out as a0 b0 c0 a1 b1 c1.
  out->resize(count * width);
  uint8_t* column = out->data();
  for (size_t c = 0; c < width; ++c, column += count) {
    const uint8_t* in = records + c;
    for (size_t row = 0; row < count; ++row, in += width) column[row] = *in;
  }
}

// Deflated when that is smaller, else plain.
cMdfBlockRef writeDataBlock(cMdfWriter* writer, const uint8_t* bytes, size_t length, size_t width) {
  // Stays empty until a block is made, which is how the plain branch below knows that compression
  // was off, failed or did not pay.
  cMdfBlockRef holder;
  cMdfBlockSaveContext context;
  context.stream = writer->stream;
  context.nextOffset = alignedTo8(writer->end);
  bool ok = false;
  if (writer->options.compress) {
    transpose(bytes, length / width, width, &writer->transposed);
    // Goes in as the space available and comes back from compress2 as the bytes used. A result of
    // equal length is not worth inflating and is written plain.
    uLongf room = compressBound(static_cast<uLong>(length));
    writer->compressed.resize(room);
    // Level 0 in the options means level 1 here, not zlib's level 0, which stores without
    // compressing.
    const int level = writer->options.compressionLevel ? writer->options.compressionLevel : 1;
    if (compress2(reinterpret_cast<Bytef*>(&writer->compressed[0]), &room,
                  writer->transposed.data(), static_cast<uLong>(length), level) == Z_OK &&
        room < length) {
      auto* dz = make<cMdfBlock_DZ_t>(cMdfBlockType_DZ, &holder);
      if (!dz) return writer->fail(cReasonCode_memory, "out of memory"), cMdfBlockRef();
      std::memcpy(dz->originalType, "DT", 2);
      dz->zipType = cMdfBlock_DZ_zipTransposeDeflate;
      // The record width is kept in the block because a reader needs it to turn the columns back
      // into records.
      dz->zipParameter = static_cast<uint32_t>(width);
      dz->originalLength = length;
      dz->compressedLength = room;
      ok = cMdfBlock_DZ_saveCompressed(dz, &context, writer->compressed.data());
    }
  }
  if (!holder) {
    cMdfBlock_t* dt = make<cMdfBlock_t>(cMdfBlockType_DT, &holder);
    if (!dt) return writer->fail(cReasonCode_memory, "out of memory"), cMdfBlockRef();
    cMdfBlock_placeSized(dt, &context, cMdfBlockHeader_size + length);
    ok = cMdfBlock_writeHeaderAndLinks(dt, &context, cMdfBlockLinks()) &&
         cIO_write(writer->stream, bytes, length) == static_cast<int64_t>(length);
  }
  if (context.nextOffset > writer->end) writer->end = context.nextOffset;
  if (!ok) return writer->fail(cReasonCode_io, "a data block could not be written"), cMdfBlockRef();
  return holder;
}

// Writes a list block at the end of the file over data blocks that are already there. They are
// marked as saved below, so the list links to them and does not write them a second time.
cMdfBlockRef newList(cMdfWriter* writer, std::initializer_list<cMdfBlockRef> blocks,
                     uint64_t equalLength) {
  cMdfBlockRef holder =
      cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_DL_ctorWrittenAsList()));
  auto* dl = static_cast<cMdfBlock_DL_t*>(holder.get());
  if (!dl) return writer->fail(cReasonCode_memory, "out of memory"), cMdfBlockRef();
  dl->blocks.assign(blocks);
  dl->equalLength = equalLength;
  cMdfBlockSaveContext context;
  context.stream = writer->stream;
  context.nextOffset = alignedTo8(writer->end);
  for (const cMdfBlockRef& block : dl->blocks) {
    context.saved.insert(block.get());
    context.placed.insert(block.get());
  }
  const bool ok = cMdfBlock_save(dl, &context, nullptr) > 0 && !context.failed;
  if (context.nextOffset > writer->end) writer->end = context.nextOffset;
  if (!ok) return writer->fail(cReasonCode_io, "a data list could not be written"), cMdfBlockRef();
  return holder;
}

// The block joins the group's bytes once it is written whole: a file cut
// off before the link is written ends with the block before.
bool linkBlock(cMdfWriter* writer, Group* group, const cMdfBlockRef& block, uint64_t length) {
  // For blocks A, B and C the links grow like this: the data group leads to A; then to a list of A
  // and B; then that list leads on to a new list of C. From the third block on, only the last list
  // is written again, so the cost of a block does not grow with the length of the file.
  cMdfBlock_DG_t* dg = group->dataGroup();
  auto relinkGroup = [&] { return writer->rewrite(dg, nextDataGroup(writer, group), linksOf(dg)); };
  if (!group->firstBlock) {
    group->firstBlock = block;
    dg->data = block;
    return relinkGroup();
  }
  if (!group->lastList) {
    // For a compressed block the header gives the stored size, but the list counts bytes as they
    // are after inflating, so the original length is used instead.
    const uint64_t firstLength = cMdfBlockHeader_getDataSize(&group->firstBlock->header);
    const uint64_t equal =
        group->firstBlock->header.type == cMdfBlockType_DZ
            ? static_cast<cMdfBlock_DZ_t*>(group->firstBlock.get())->originalLength
            : firstLength;
    group->lastList = newList(writer, {group->firstBlock, block}, equal);
    if (!group->lastList) return false;
    dg->data = group->lastList;
    return relinkGroup();
  }
  cMdfBlockRef list = newList(writer, {block}, length);
  if (!list) return false;
  // The list before keeps its blocks and now leads on to the new one.
  auto* last = static_cast<cMdfBlock_DL_t*>(group->lastList.get());
  // The last list holds the same blocks as before and only its link to the next list changes, so
  // it fits in its old place.
  const bool ok = writer->rewrite(last, list.get(), Written().addAll(last->blocks));
  group->lastList = list;
  return ok;
}

// Writes out whatever is buffered, even less than a full block, and starts the buffer again from
// the front. An empty buffer writes nothing, so no empty data blocks arise.
bool flushGroup(cMdfWriter* writer, Group* group) {
  if (!group->used) return true;
  const size_t length = group->used;
  cMdfBlockRef block = writeDataBlock(writer, group->records.data(), length, group->recordBytes);
  group->used = 0;
  return block && linkBlock(writer, group, block, length);
}

}  // namespace

extern "C" {

// The stream remains the caller's and has to outlive the writer's last write. Null comes back on
// failure, with the reason set and the writer already freed.
cMdfWriter* cMdfWriter_open(cIO_s* stream, const cMdfWriterOptions* options) {
  cReason_clear();
  if (!stream || !options) {
    cReason_set(cReasonCode_io, "no stream to write to");
    return nullptr;
  }
  cMdfWriter* writer = new (std::nothrow) cMdfWriter();
  if (!writer) {
    cReason_set(cReasonCode_memory, "out of memory");
    return nullptr;
  }
  writer->checked.inner = stream;
  writer->stream = &writer->checked.io;
  writer->options = *options;
  try {
    const bool ok = writeHead(writer) && writer->wroteAll();
    // The comment is the caller's: written now, never looked at again.
    writer->options.comment = nullptr;
    writer->options.commentLength = 0;
    if (ok) return writer;
  } catch (const std::bad_alloc&) {
    cReason_set(cReasonCode_memory, "out of memory");
  }
  delete writer;
  return nullptr;
}

int cMdfWriter_addGroup(cMdfWriter* writer, const cMdfWriterGroupLayout* layout) {
  if (!writer || !layout || writer->failed || writer->finished) {
    cReason_set(cReasonCode_io, "the writer has failed or finished");
    return -1;
  }
  if (writer->groups.size() >= INT32_MAX) return -1;
  try {
    if (!addGroup(writer, *layout) || !writer->wroteAll()) return -1;
  } catch (const std::bad_alloc&) {
    writer->fail(cReasonCode_memory, "out of memory");
    return -1;
  }
  // The index is what nextRecord and commitRecord take. Groups are only ever appended, so it stays
  // valid until the writer is closed.
  return static_cast<int>(writer->groups.size() - 1);
}

// Hands out the place for one record inside the group's buffer; calling it again before a commit
// gives the same place. Ask again after each commit, and fill every byte, as the buffer is reused
// without being cleared and may hold an older record.
uint8_t* cMdfWriter_nextRecord(cMdfWriter* writer, int group) {
  if (!writer || group < 0 || static_cast<size_t>(group) >= writer->groups.size()) return nullptr;
  Group* g = writer->groups[group].get();
  return g->records.data() + g->used;
}

bool cMdfWriter_commitRecord(cMdfWriter* writer, int group) {
  if (!writer || group < 0 || static_cast<size_t>(group) >= writer->groups.size()) {
    return cReason_set(cReasonCode_io, "no such group");
  }
  if (writer->failed || writer->finished) {
    return cReason_set(cReasonCode_io, "the writer has failed or finished");
  }
  Group* g = writer->groups[group].get();
  g->used += g->recordBytes;
  ++g->count;
  // The buffer is a whole number of records long, so used meets its size exactly and the block is
  // written by the commit that fills it.
  if (g->used < g->records.size()) return true;
  try {
    return flushGroup(writer, g) && writer->wroteAll();
  } catch (const std::bad_alloc&) {
    return writer->fail(cReasonCode_memory, "out of memory");
  }
}

// Makes a block of each group's buffered records, however few, so frequent calls lead to many
// small blocks. Writing can go on afterwards.
bool cMdfWriter_flush(cMdfWriter* writer) {
  if (!writer || writer->failed) return cReason_set(cReasonCode_io, "the writer has failed");
  try {
    for (const auto& group : writer->groups) {
      if (!flushGroup(writer, group.get())) return false;
    }
    // A seek hands what a buffered stream holds on to the system: the file
    // as it stands now outlives the process.
    cIO_seek(writer->stream, static_cast<int64_t>(writer->end), cIO_seekDirection_start);
    // The result of the seek is not looked at above because CheckedStream remembers a failed one,
    // and this call turns it into an error.
    return writer->wroteAll();
  } catch (const std::bad_alloc&) {
    return writer->fail(cReasonCode_memory, "out of memory");
  }
}

bool cMdfWriter_finish(cMdfWriter* writer) {
  if (!writer) return cReason_set(cReasonCode_io, "no writer");
  // A second call succeeds without touching the file.
  if (writer->finished) return true;
  // Buffered records have to be in the file before the counts that include them are written.
  if (!cMdfWriter_flush(writer)) return false;
  try {
    for (size_t i = 0; i < writer->groups.size(); ++i) {
      Group* group = writer->groups[i].get();
      cMdfBlock_CG_t* cg = group->channelGroup();
      cg->cycleCount = group->count;
      // Everything the channel group links to is already in the file; only its own bytes, with the
      // new count, are written again.
      const Written links = Written()
                                .add(cg->acquisitionName)
                                .add(cg->acquisitionSource)
                                .add(cg->comment)
                                .addAll(cg->channels)
                                .addAll(cg->sampleReductions);
      if (!writer->rewrite(cg, nullptr, links)) {
        return false;
      }
    }
    auto* id = static_cast<cMdfBlock_ID_t*>(writer->id.get());
    // Cleared last, after the counts of all groups are written: a file cut off earlier still says
    // that its counts are not valid.
    id->finalizationFlags = 0;
    if (!writer->rewrite(id, nullptr, Written().add(id->headerBlock)) || !writer->wroteAll()) {
      return false;
    }
  } catch (const std::bad_alloc&) {
    return writer->fail(cReasonCode_memory, "out of memory");
  }
  writer->finished = true;
  return true;
}

// Only frees the writer. Records still buffered are not written, the counts are not filled in and
// the caller's stream is not closed, so call cMdfWriter_finish first.
void cMdfWriter_close(cMdfWriter* writer) { delete writer; }

}  // extern "C"
