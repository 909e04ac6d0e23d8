// Finalizing an opened file, saving it and reading the result back, as
// `velquin.finalize` does. Input: the MDF file, read through the read-ahead
// buffer as the binding reads it. The file is finalized and sorted in memory,
// saved into memory, the saved bytes are opened again, and every message of
// every data group is walked at each stage.
//
// Invariants:
// - After a successful finalization the flags for cycle counts and VLSD data
//   bytes are clear and, unless the file was finalized already (standard
//   flags 0: left as it is), no data group is left unsorted.
// - A finalized tree saves (unless its blocks lie beyond what a 64 MiB image
//   holds: lengths are the file's word), and the saved image says "MDF     "
//   exactly when no finalization flag is left.
// - The saved image opens again and holds the same bus messages (as a
//   multiset): a save keeps the order of every chain, so even a channel group
//   with two channels of one name decodes the same one. Not compared when
//   the "length of the last data block" flag survived (no data block existed
//   to repair on open): reopening rightly reads the saved file's last data
//   block to its end.
// - The finalized tree holds the same bus messages as the original file,
//   damaged or not (a variable-length value goes with the record a walk
//   pairs it with, wherever the logger's offset pointed), unless a channel
//   group of an unsorted data group
//   - has records of 0 bytes: a sorted data group cannot hold them (nothing
//     tells one from the next), so they are gone after finalization, and
//     with them whatever a decoder made of their missing fields;
//   - takes values from a VLSD channel group through an offset field that
//     finalization cannot write (cMdfFinalize_canPointAt): the finalized
//     file reads them where the logger's offset points.
// - A second finalization changes nothing: the tree saves to the same bytes.

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "message_walk.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_ID.h"
#include "velquin/cMdfDecodeRule_derive.h"
#include "velquin/cMdfFinalize.h"
#include "velquin/cMdfInflateLimits.h"

namespace {

constexpr size_t kSaveLimit = size_t{64} << 20;
constexpr uint16_t kSettledFlags = 1 | 32;  // cycle counts, VLSD data bytes

const cMdfBlock_ID_t* identificationOf(const cMdf* file) {
  return carc_cMdfBlock_to_cMdfBlock_ID_t(file->root);
}

// See the header comment: records of 0 bytes, which a sorted data group
// cannot hold (nothing would tell one from the next), and offsets to VLSD
// values that finalization cannot write.
bool keepsItsMessages(const cMdfBlock_CG_t* group) {
  if (cMdfBlock_CG_isVLSD(group)) return true;
  const uint64_t length = uint64_t{group->dataBytes} + group->invalidationBytes;
  if (length == 0) return false;
  const cMdfDecodeRule_vector* rules = cMdfBlock_CG_decodingRules(group);
  if (rules == nullptr) return false;
  for (size_t index = 0; index < rules->size(); ++index) {
    if (cMdfBlock_t_to_cMdfBlock_CG_t((*rules)[index].variableLengthSource) != nullptr &&
        !cMdfFinalize_canPointAt(*rules, index, length)) {
      return false;
    }
  }
  return true;
}

bool finalizationKeepsMessages(cMdf* file) {
  for (const cMdfBlockRef& ref : *cMdf_getDataGroups(file)) {
    const cMdfBlock_DG_t* group = carc_cMdfBlock_to_cMdfBlock_DG_t(ref.handle());
    if (group == nullptr || cMdfBlock_DG_isSorted(group)) continue;
    for (const cMdfBlockRef& handle : group->channelGroups) {
      const cMdfBlock_CG_t* channelGroup = cMdfBlock_t_to_cMdfBlock_CG_t(handle.get());
      if (channelGroup != nullptr && !keepsItsMessages(channelGroup)) return false;
    }
  }
  return true;
}

// The saved image; empty when the tree's blocks reach beyond the limit.
std::vector<uint8_t> saved(const cMdf* file) {
  fuzz::SparseStream out(kSaveLimit);
  const bool ok = cMdf_save(file, out.stream());
  if (out.beyondLimit()) return {};
  if (!ok) fuzz::fail("a finalized file does not save");
  if (out.bytes().empty()) fuzz::fail("a save succeeded without writing");
  return out.bytes();
}

// A file whose standard flags were 0 is left as it is, sorted or not.
void checkFinalized(cMdf* file, uint16_t flagsBefore) {
  const cMdfBlock_ID_t* identification = identificationOf(file);
  if ((identification->finalizationFlags & kSettledFlags) != 0) fuzz::fail("flags not cleared");
  if (flagsBefore == 0) return;
  for (const cMdfBlockRef& ref : *cMdf_getDataGroups(file)) {
    if (!cMdfBlock_DG_isSorted(carc_cMdfBlock_to_cMdfBlock_DG_t(ref.handle()))) {
      fuzz::fail("a data group is left unsorted");
    }
  }
}

struct OpenedImage {
  fuzz::StreamPtr stream;  // first: outlives the file reading it
  fuzz::FilePtr file;
};

OpenedImage openImage(const std::vector<uint8_t>& image) {
  OpenedImage opened{fuzz::memoryStream(image.data(), image.size()), nullptr};
  if (!opened.stream) return opened;  // no memory for the copy: no file
  opened.file.reset(cMdf_open(opened.stream.get()));
  if (!opened.file) fuzz::fail("a saved file does not open");
  return opened;
}

void checkIdentifier(const cMdf* file, const std::vector<uint8_t>& image) {
  const cMdfBlock_ID_t* identification = identificationOf(file);
  const bool flagsLeft =
      identification->finalizationFlags != 0 || identification->finalizationFlagsCustom != 0;
  if (image.size() < 8 || std::memcmp(image.data(), flagsLeft ? "UnFinMF " : "MDF     ", 8) != 0) {
    fuzz::fail("the saved identifier does not match the flags");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cMdf_setInflateLimits({fuzz::kInflateBytes, fuzz::kInflateBytes});
  fuzz::BufferedInput input(data, size);
  if (!input.stream()) return 0;
  fuzz::FilePtr file(cMdf_open(input.stream()));
  if (!file) return 0;
  const bool comparable = finalizationKeepsMessages(file.get());
  const std::vector<uint64_t> original = fuzz::messagesOf(fuzz::walkFile(file.get(), size + 1));

  const uint16_t flagsBefore = identificationOf(file.get())->finalizationFlags;
  // False only when memory ran out: the tree may then be half converted.
  if (!cMdf_finalizeAndSort(file.get())) return 0;
  checkFinalized(file.get(), flagsBefore);
  const std::vector<uint64_t> finalized = fuzz::messagesOf(fuzz::walkFile(file.get(), size + 1));
  if (comparable && finalized != original) fuzz::fail("finalization changed the messages");

  const std::vector<uint8_t> image = saved(file.get());
  if (image.empty()) return 0;
  checkIdentifier(file.get(), image);

  const OpenedImage reopened = openImage(image);
  if (!reopened.file) return 0;
  const std::vector<uint64_t> reread =
      fuzz::messagesOf(fuzz::walkFile(reopened.file.get(), image.size() + 1));
  const bool lastLengthUnknown =
      (identificationOf(file.get())->finalizationFlags & cMdfBlock_ID_flagLastDataBlockLength) != 0;
  if (!lastLengthUnknown && reread != finalized) fuzz::fail("the saved file holds other messages");

  if (!cMdf_finalizeAndSort(file.get())) return 0;
  if (saved(file.get()) != image) fuzz::fail("a second finalization changed the file");
  return 0;
}
