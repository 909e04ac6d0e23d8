#include "velquin/cMdf.h"

#include <new>
#include <vector>

#include "mdf/cMdfInflateCheck.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfRecordBytes.h"
#include "velquin/cReason.h"

namespace {

cMdfBlock_ID_t* identificationOf(const cMdf* file) {
  return file ? carc_cMdfBlock_to_cMdfBlock_ID_t_mut(file->root) : nullptr;
}

cMdfBlock_HD_t* headerOf(const cMdf* file) {
  cMdfBlock_ID_t* id = identificationOf(file);
  return id ? carc_cMdfBlock_to_cMdfBlock_HD_t_mut(id->headerBlock.handle()) : nullptr;
}

// The data block with the greatest offset, in a list or not: the one a
// logger was still writing. *stored tells whether any data link leads to
// blocks at all.
cMdfBlock_t* lastDataBlock(const cMdfBlock_HD_t* hd, bool* stored) {
  cMdfBlock_t* last = nullptr;
  std::vector<const cMdfBlock_t*> parts;
  for (const cMdfBlockRef& group : hd->dataGroups) {
    const cMdfBlock_DG_t* dg = carc_cMdfBlock_to_cMdfBlock_DG_t(group.handle());
    if (dg) cMdfRecordBytes_parts(dg->data.get(), &parts);
  }
  *stored = !parts.empty();
  for (const cMdfBlock_t* data : parts) {
    if (data->header.type != cMdfBlockType_DT) continue;
    if (!last || data->offset > last->offset) last = const_cast<cMdfBlock_t*>(data);
  }
  return last;
}

// An unfinished file may not have recorded the length of its last data
// block: that block's data runs to the end of the stream. In a file cut
// short in front of that block's end the loader left it out: the blocks
// before it state their lengths, and none may take the bytes of the cut.
void repairLastDataBlockLength(cMdf* file) {
  cMdfBlock_ID_t* id = identificationOf(file);
  if (!(id->finalizationFlags & cMdfBlock_ID_flagLastDataBlockLength)) return;
  if (id->dataBlocksCutOff > 0) {
    id->finalizationFlags &= static_cast<uint16_t>(~cMdfBlock_ID_flagLastDataBlockLength);
    return;
  }
  bool stored = false;
  cMdfBlock_t* data = lastDataBlock(headerOf(file), &stored);
  const int64_t size = cIO_getSize(file->stream);
  // Compressed blocks state their lengths: with no data block among them
  // nothing grows, and a save writes them as data blocks whose lengths hold.
  if (stored && !data) {
    id->finalizationFlags &= static_cast<uint16_t>(~cMdfBlock_ID_flagLastDataBlockLength);
    return;
  }
  // Without a data block nothing is repaired, so the flag stays truthful.
  if (!data || size < 0 || static_cast<uint64_t>(size) < data->offset + cMdfBlockHeader_size) {
    return;
  }
  data->header.length = static_cast<uint64_t>(size) - data->offset;
  id->finalizationFlags &= static_cast<uint16_t>(~cMdfBlock_ID_flagLastDataBlockLength);
}

// Records without ids, of one channel group: the saver can tell where each
// starts.
void noteRecordLengths(const cMdfBlock_HD_t* header, cMdfBlockSaveContext* context) {
  if (!header) return;
  for (const cMdfBlockRef& handle : header->dataGroups) {
    const cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t(handle.get());
    if (!group || group->recordIdSize != 0 || group->channelGroups.size() != 1) continue;
    const cMdfBlock_CG_t* records = cMdfBlock_t_to_cMdfBlock_CG_t(group->channelGroups[0].get());
    if (!records || !group->data.get()) continue;
    context->recordLengths[group->data.get()] =
        uint64_t{records->dataBytes} + records->invalidationBytes;
  }
}

}  // namespace

extern "C" {

cMdf* cMdf_open(cIO_s* stream) {
  cReason_clear();
  if (!stream) return nullptr;
  cMdf* file = new (std::nothrow) cMdf{stream, {}};
  if (!file) return nullptr;
  file->root = cMdfBlock_loadTree(stream);
  if (!headerOf(file) || !cMdf_withinInflateLimits(headerOf(file), cMdf_getInflateLimits())) {
    cReason_set(cReasonCode_malformed, "the block tree could not be loaded");  // if none said why
    cMdf_close(file);
    return nullptr;
  }
  repairLastDataBlockLength(file);
  return file;
}

void cMdf_close(cMdf* file) {
  if (!file) return;
  carc_cMdfBlock_drop(&file->root);
  delete file;
}

double cMdf_getStartTime(const cMdf* file, bool stored) {
  const cMdfBlock_HD_t* hd = headerOf(file);
  if (!hd) return 0.0;
  double seconds = static_cast<double>(hd->startTimeNs) * 1e-9;
  if (!stored) {
    seconds += 60.0 * (hd->daylightSavingOffsetMinutes + hd->timeZoneOffsetMinutes);
  }
  return seconds;
}

bool cMdf_save(const cMdf* file, cIO_s* stream) {
  if (!file || !stream || !file->root.get) return false;
  try {
    cMdfBlockSaveContext context;
    context.stream = stream;
    noteRecordLengths(headerOf(file), &context);
    return cMdfBlock_save(file->root.get, &context, nullptr) > 0 && !context.failed;
  } catch (...) {
    return false;
  }
}

}  // extern "C"

const cdeq_cMdfBlockP* cMdf_getAttachments(const cMdf* file) {
  const cMdfBlock_HD_t* hd = headerOf(file);
  return hd ? &hd->attachments : nullptr;
}

cdeq_cMdfBlockP* cMdf_getDataGroups(cMdf* file) {
  cMdfBlock_HD_t* hd = headerOf(file);
  return hd ? &hd->dataGroups : nullptr;
}
