#include "velquin/cMdf.h"

#include <new>

#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfBlock_ID.h"

namespace {

cMdfBlock_ID_t* identificationOf(const cMdf* file) {
  return file ? carc_cMdfBlock_to_cMdfBlock_ID_t_mut(file->root) : nullptr;
}

cMdfBlock_HD_t* headerOf(const cMdf* file) {
  cMdfBlock_ID_t* id = identificationOf(file);
  return id ? carc_cMdfBlock_to_cMdfBlock_HD_t_mut(id->headerBlock.handle()) : nullptr;
}

}  // namespace

extern "C" {

cMdf* cMdf_open(cIO_s* stream) {
  if (!stream) return nullptr;
  cMdf* file = new (std::nothrow) cMdf{stream, {}};
  if (!file) return nullptr;
  file->root = cMdfBlock_loadTree(stream);
  if (!headerOf(file)) {
    cMdf_close(file);
    return nullptr;
  }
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
    return cMdfBlock_save(file->root.get, &context, nullptr) > 0 && !context.failed;
  } catch (...) {
    return false;
  }
}

}  // extern "C"

cdeq_cMdfBlockP* cMdf_getDataGroups(cMdf* file) {
  cMdfBlock_HD_t* hd = headerOf(file);
  return hd ? &hd->dataGroups : nullptr;
}
