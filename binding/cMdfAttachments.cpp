// The attachments as stored, for MdfFile.get_attachments: inflating and
// checking them are rules off the hot path, written in Python
// (velquin/_attachments.py).

#include "cMdfWrapper.h"
#include "pyMethodSupport.h"
#include "velquin/cMdfBlock_AT.h"
#include "velquin/cMdfBlock_TX.h"

namespace {

// An absent block gives None, while a block with empty text gives an empty str. Invalid UTF-8
// becomes replacement characters instead of raising, so one bad name does not block the whole
// list.
Py::Object textOrNone(const cMdfBlockRef& block) {
  if (!block) return Py::None();
  const std::string_view text = cMdfBlock_getText(block.get());
  return Py::Object(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"), true);
}

// The Python side receives a plain tuple, so the position of each value is the contract: a change
// here needs the same change there.
Py::Object recordOf(const cMdfBlock_AT_t* at) {
  Py::Tuple record(7);
  record[0] = textOrNone(at->fileName);
  record[1] = textOrNone(at->mimeType);
  record[2] = textOrNone(at->comment);
  record[3] = Py::Long(static_cast<unsigned long>(at->flags));
  record[4] = Py::Bytes(reinterpret_cast<const char*>(at->md5), sizeof at->md5);
  record[5] = Py::Long(static_cast<unsigned long long>(at->originalSize));
  // None marks content that is not embedded, distinct from embedded content of zero length. The
  // bytes are as stored, so a compressed attachment's length can differ from originalSize.
  if (at->flags & cMdfBlock_AT_flagEmbedded) {
    record[6] = Py::Bytes(at->embedded.data(), static_cast<Py_ssize_t>(at->embedded.size()));
  } else {
    record[6] = Py::None();
  }
  return record;
}

}  // namespace

Py::Object cMdfWrapper::getAttachmentRecords() const {
  Py::List records;
  const cdeq_cMdfBlockP* attachments = cMdf_getAttachments(file());
  if (!attachments) return records;
  for (const cMdfBlockRef& block : *attachments) {
    // Blocks of another type convert to null and are skipped.
    if (const cMdfBlock_AT_t* at = cMdfBlock_t_to_cMdfBlock_AT_t(block.get())) {
      records.append(recordOf(at));
    }
  }
  return records;
}

void cMdfWrapper::registerAttachmentsMethod() {
  add_method("_attachment_records",
             pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getAttachmentRecords>, METH_NOARGS,
             "The attachments as stored (for velquin.MdfFile.get_attachments)");
}
