/*
 * Reads and writes the identification block at offset 0. Loading accepts the finalized and the
 * unfinished identifier and then refuses versions before 4. The header block is not requested
 * here: cMdfBlock_loadTree loads it from offset 64 and attaches it as headerBlock. Saving goes
 * through saveStep, which writes this block on its first call, hands out the header block as its
 * child and reports the outcome on the next call.
 */
#include "velquin/cMdfBlock_ID.h"

#include <cstdio>
#include <cstring>

#include "mdf/cMdfBlock_refuse.h"
#include "velquin/cSerializer.h"

namespace {

constexpr char kFinalized[] = "MDF     ";
constexpr char kUnfinished[] = "UnFinMF ";
constexpr uint64_t kIdentifierSize = 8;

// MDF 3 shares the identifier with MDF 4 but not the block layout behind it:
// read on, its blocks would only be refused one by one as unknown ids.
bool isBeforeMdf4(const cMdfBlock_ID_t* id) {
  // Either source is enough: the text "3.30" or the number 330. A number below 100, such as the 0
  // left by a file cut short, does not count as older.
  const std::string& text = id->formatVersion;
  const bool textSaysOlder = text.size() >= 2 && text[0] >= '1' && text[0] <= '3' && text[1] == '.';
  return textSaysOlder || (id->versionNumber >= 100 && id->versionNumber < 400);
}

bool refuseVersion(const cMdfBlock_ID_t* id) {
  // Room for four characters per stored byte and the closing zero.
  char version[4 * kIdentifierSize + 1];
  // The explicit length 2 keeps the zero byte in the search set; the text ends at the first space
  // or zero.
  const size_t length = id->formatVersion.find_first_of(std::string(" \0", 2));
  cReason_escape(version, sizeof version, id->formatVersion.data(),
                 length == std::string::npos ? id->formatVersion.size() : length);
  // Without usable text the number serves: 330 gives "3.30", and the message takes its major
  // version from the first character.
  if (!version[0]) {
    std::snprintf(version, sizeof version, "%u.%02u", id->versionNumber / 100u,
                  id->versionNumber % 100u);
  }
  return cReason_set(cReasonCode_version, "MDF %c files are not supported (version %s)", version[0],
                     version);
}

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache*, const cMdfBlockHeader*, bool) {
  auto* id = static_cast<cMdfBlock_ID_t*>(block);
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  char identifier[kIdentifierSize];
  if (!cSerializer_readRaw(&serializer, identifier, kIdentifierSize)) return false;
  if (std::memcmp(identifier, kFinalized, kIdentifierSize) != 0 &&
      std::memcmp(identifier, kUnfinished, kIdentifierSize) != 0) {
    return false;
  }
  // A file cut short inside this block still loads: fields behind its end
  // keep their zeros, and the strings are always 8 bytes long.
  id->formatVersion.assign(kIdentifierSize, '\0');
  id->programIdentifier.assign(kIdentifierSize, '\0');
  cSerializer_readRaw(&serializer, &id->formatVersion[0], kIdentifierSize);
  cSerializer_readRaw(&serializer, &id->programIdentifier[0], kIdentifierSize);
  // The two skips put versionNumber at byte 28 and the flags at bytes 60 and 62, which ends the
  // block at 64.
  cSerializer_skip(&serializer, 4);
  cSerializer_readU16(&serializer, &id->versionNumber);
  cSerializer_skip(&serializer, 30);
  cSerializer_readU16(&serializer, &id->finalizationFlags);
  cSerializer_readU16(&serializer, &id->finalizationFlagsCustom);
  if (isBeforeMdf4(id)) return refuseVersion(id);
  return true;
}

bool writeIdentification(cMdfBlock_ID_t* id, cMdfBlockSaveContext* context) {
  cSerializer serializer;
  cSerializer_ctor(&serializer, context->stream);
  // The identifier is derived from the flags, not remembered from loading, so the two cannot
  // contradict each other in the saved file.
  const bool unfinished = id->finalizationFlags != 0 || id->finalizationFlagsCustom != 0;
  bool ok =
      cSerializer_writeCsview(&serializer, unfinished ? kUnfinished : kFinalized, kIdentifierSize);
  // With ok on the right, each write still runs after an earlier one has failed, and the failure
  // is kept.
  ok = cSerializer_writeCstrP(&serializer, &id->formatVersion) && ok;
  ok = cSerializer_writeCstrP(&serializer, &id->programIdentifier) && ok;
  ok = cMdfBlock_writeReserved(&serializer, 4) && ok;
  ok = cSerializer_writeU16(&serializer, &id->versionNumber) && ok;
  ok = cMdfBlock_writeReserved(&serializer, 30) && ok;
  ok = cSerializer_writeU16(&serializer, &id->finalizationFlags) && ok;
  return cSerializer_writeU16(&serializer, &id->finalizationFlagsCustom) && ok;
}

// Written first, at 0; then the header block, which the file must hold.
cMdfBlockSaveStep saveStep(cMdfBlock_t* block, cMdfBlockSaveContext* context,
                           cMdfBlockSaveState* state) {
  using Ask = cMdfBlockSaveStep::Ask;
  auto* id = static_cast<cMdfBlock_ID_t*>(block);
  // Second call: the header block has been dealt with, and both its result and that of the first
  // call's writes have to be good.
  if (state->step++ > 0) return {state->ok && state->childSaved ? Ask::done : Ask::failed};
  if (context->nextOffset != 0) return {Ask::failed};
  block->offset = 0;
  // The next block is placed directly behind this one; with a length of 64 that is where the
  // header block must stand.
  context->nextOffset = block->header.length;
  // A failed write does not stop the save at once; it is kept in state and reported by the second
  // call.
  state->ok = writeIdentification(id, context);
  if (!id->headerBlock) return {Ask::failed};
  return {Ask::child, id->headerBlock.get()};
}

const cMdfBlock_vtable_t kTable = {
    load, nullptr, cMdfBlock_destroy<cMdfBlock_ID_t>, nullptr, nullptr, nullptr, false, saveStep};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(ID)

extern "C" {

cMdfBlock_t* cMdfBlock_ID_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_ID_t>(cMdfBlockType_ID, &kTable);
}

uint16_t cMdfBlock_ID_getFinalizationFlags(const cMdfBlock_ID_t* block) {
  return block ? block->finalizationFlags : 0;
}

uint16_t cMdfBlock_ID_getFinalizationFlagsCustom(const cMdfBlock_ID_t* block) {
  return block ? block->finalizationFlagsCustom : 0;
}

}  // extern "C"
