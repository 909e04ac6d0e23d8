/*
 * Lists the attachments of a source's file and inflates the stored bytes of a compressed one. The
 * two jobs are independent: listing only reads block fields, while inflating works on whatever
 * bytes and stated size the caller passes in. A failed inflation is reported twice, as a code to
 * act on and as a text in *reason.
 */
#include "velquin/cMdfSourceAttachments.h"

#include <algorithm>
#include <memory>

#include "velquin/cIO_memoryView.h"
#include "velquin/cInflate.h"
#include "velquin/cMdfBlock_AT.h"
#include "velquin/cMdfBlock_TX.h"
#include "velquin/cMdfInflateLimits.h"

namespace {

// Keeps a missing block (nullopt) apart from a text that is merely empty.
std::optional<std::string_view> textOf(const cMdfBlockRef& block) {
  if (!block) return std::nullopt;
  return cMdfBlock_getText(block.get());
}

cMdfSourceAttachment attachmentOf(const cMdfBlock_AT_t& at) {
  cMdfSourceAttachment attachment;
  attachment.fileName = textOf(at.fileName);
  attachment.mimeType = textOf(at.mimeType);
  attachment.comment = textOf(at.comment);
  attachment.flags = at.flags;
  // The raw digest bytes, not hex digits; the explicit length keeps a zero byte from ending them
  // early.
  attachment.md5 = std::string_view(reinterpret_cast<const char*>(at.md5), sizeof at.md5);
  attachment.originalSize = at.originalSize;
  if (at.flags & cMdfBlock_AT_flagEmbedded) attachment.embedded = at.embedded;
  return attachment;
}

// Called only after a failure, so `none` means that no cause was set; it is reported as another
// size.
cMdfSourceInflation inflationOf(cInflateFailure failure) {
  switch (failure) {
    case cInflateFailure::notDeflate:
    case cInflateFailure::cutShort:  // the bytes are all in memory: not met
      return cMdfSourceInflation::notDeflate;
    case cInflateFailure::memory:
      return cMdfSourceInflation::memory;
    case cInflateFailure::none:
    case cInflateFailure::otherLength:
      break;
  }
  return cMdfSourceInflation::otherSize;
}

}  // namespace

// Empty when the source has no open file or the file gives no attachment list; blocks of another
// type are skipped.
std::vector<cMdfSourceAttachment> cMdfSource_attachments(const cMdfSource& source) {
  std::vector<cMdfSourceAttachment> attachments;
  const cMdf* file = source.file();
  const cdeq_cMdfBlockP* blocks = file ? cMdf_getAttachments(file) : nullptr;
  if (!blocks) return attachments;
  for (const cMdfBlockRef& block : *blocks) {
    if (const cMdfBlock_AT_t* at = cMdfBlock_t_to_cMdfBlock_AT_t(block.get())) {
      attachments.push_back(attachmentOf(*at));
    }
  }
  return attachments;
}

cMdfSourceInflation cMdfSource_inflateAttachment(std::string_view stored, uint64_t originalSize,
                                                 std::string* out, std::string* reason) {
  out->clear();
  const cMdfInflateLimits limits = cMdf_getInflateLimits();
  // Both limits apply, so the smaller one counts. The stated size is held against it before
  // anything is inflated; a size equal to the limit still passes.
  const uint64_t limit = std::min(limits.blockBytes, limits.totalBytes);
  if (originalSize > limit) {
    *reason = "it states " + std::to_string(originalSize) +
              " inflated bytes, more than the limit of " + std::to_string(limit);
    return cMdfSourceInflation::overLimit;
  }
  std::unique_ptr<cIO_s, int (*)(cIO_s*)> view(cIO_memoryView_ctor(stored.data(), stored.size()),
                                               cIO_close);
  if (!view) {
    *reason = "memory ran out while inflating it";
    return cMdfSourceInflation::memory;
  }
  cInflateFailure failure = cInflateFailure::none;
  if (cInflate_exact(view.get(), stored.size(), originalSize, out, reason, &failure)) {
    return cMdfSourceInflation::inflated;
  }
  return inflationOf(failure);
}
