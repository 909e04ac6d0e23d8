/*
 * Reports whether an open file was left unfinished and how many of its data groups are unsorted.
 * The state is reset first, then filled from the file's first eight bytes, the flags of the
 * identification block and a pass over the data groups. Reading those bytes moves the stream that
 * the file shares with its other readers.
 */
#include "velquin/cMdfFileState.h"

#include <cstring>

#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfRecordAccess.h"

namespace {

constexpr char unfinishedIdentifier[] = "UnFinMF ";

// The loader checks the identifier without keeping it: read it again.
bool readsUnfinishedIdentifier(cIO_s* stream, bool* unfinished) {
  char identifier[8];
  if (cIO_seek(stream, 0, cIO_seekDirection_start) != 0) return false;
  if (cIO_read(stream, identifier, sizeof identifier) != static_cast<int64_t>(sizeof identifier)) {
    return false;
  }
  *unfinished = std::memcmp(identifier, unfinishedIdentifier, sizeof identifier) == 0;
  return true;
}

}  // namespace

// When the root is no identification block or the eight bytes can't be read, the result is false
// and the state keeps its defaults.
extern "C" bool cMdfFileState_of(cMdf* file, cMdfFileState* state) {
  if (!file || !state) return false;
  *state = cMdfFileState{};
  const cMdfBlock_ID_t* id = carc_cMdfBlock_to_cMdfBlock_ID_t(file->root);
  if (!id || !readsUnfinishedIdentifier(file->stream, &state->unfinishedIdentifier)) return false;
  state->finalizationFlags = cMdfBlock_ID_getFinalizationFlags(id);
  state->customFinalizationFlags = cMdfBlock_ID_getFinalizationFlagsCustom(id);
  state->finalized = !state->unfinishedIdentifier && state->finalizationFlags == 0 &&
                     state->customFinalizationFlags == 0;
  if (const cdeq_cMdfBlockP* groups = cMdf_getDataGroups(file)) {
    for (const cMdfBlockRef& block : *groups) {
      ++state->dataGroups;
      state->unsortedDataGroups +=
          !cMdfBlock_DG_isSorted(cMdfBlock_t_to_cMdfBlock_DG_t(block.get()));
    }
  }
  return true;
}
