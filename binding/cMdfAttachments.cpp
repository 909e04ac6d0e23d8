// The attachments as stored, and the inflation of embedded compressed ones,
// for MdfFile.get_attachments: checking them is a rule off the hot path,
// written in Python (velquin/_attachments.py).

#include "cMdfWrapper.h"
#include "pyGilRelease.h"
#include "pyMethodSupport.h"
#include "velquin/cMdfSourceAttachments.h"

namespace {

// Absent and empty stay apart: no value gives None, a value of length zero gives an empty str.
// Bytes that are not valid UTF-8 become U+FFFD, so a badly encoded name does not make the whole
// listing fail.
Py::Object textOrNone(const std::optional<std::string_view>& text) {
  if (!text) return Py::None();
  return Py::Object(
      PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace"), true);
}

Py::Object bytesOf(std::string_view bytes) {
  return Py::Bytes(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// A plain tuple carries no field names, so the order of the seven slots is the interface to the
// Python side. The last slot is None when nothing is embedded, which differs from an embedded
// payload of zero bytes (b"").
Py::Object recordOf(const cMdfSourceAttachment& attachment) {
  Py::Tuple record(7);
  record[0] = textOrNone(attachment.fileName);
  record[1] = textOrNone(attachment.mimeType);
  record[2] = textOrNone(attachment.comment);
  record[3] = Py::Long(static_cast<unsigned long>(attachment.flags));
  record[4] = bytesOf(attachment.md5);
  record[5] = Py::Long(static_cast<unsigned long long>(attachment.originalSize));
  record[6] = attachment.embedded ? bytesOf(*attachment.embedded) : Py::None();
  return record;
}

const char* nameOf(cMdfSourceInflation outcome) {
  switch (outcome) {
    case cMdfSourceInflation::inflated:
      return "inflated";
    case cMdfSourceInflation::overLimit:
      return "over limit";
    case cMdfSourceInflation::notDeflate:
      return "not deflate";
    case cMdfSourceInflation::otherSize:
      return "other size";
    // Leaves the switch for the return below, which also answers for a value outside the
    // enumerators, so each path yields a name.
    case cMdfSourceInflation::memory:
      break;
  }
  return "memory";
}

// _inflate_attachment(stored: bytes, original_size: int) -> (outcome, the
// inflated bytes or why not).
Py::Object inflateAttachment(const Py::Tuple& args) {
  // The length is tested first, so a shorter tuple is not indexed past its end.
  if (args.length() != 2 || !PyBytes_Check(args[0].ptr()) || !PyLong_Check(args[1].ptr())) {
    throw Py::TypeError("_inflate_attachment(stored: bytes, original_size: int)");
  }
  const Py::Bytes stored(args[0]);
  const unsigned long long originalSize = PyLong_AsUnsignedLongLong(args[1].ptr());
  // A negative size or one above 64 bits leaves an error set. The number alone cannot tell, since
  // the error value equals the valid 2^64 - 1.
  if (PyErr_Occurred()) throw Py::Exception();
  // Points into the bytes object without a copy, so stored has to outlive the inflation.
  const std::string_view view(PyBytes_AS_STRING(stored.ptr()),
                              static_cast<size_t>(PyBytes_GET_SIZE(stored.ptr())));
  std::string inflated, reason;
  cMdfSourceInflation outcome;
  {
    // The bytes object is immutable and held: no Python object is touched.
    const GilRelease unlocked;
    outcome = cMdfSource_inflateAttachment(view, originalSize, &inflated, &reason);
  }
  // Python objects are built only from here on, with the interpreter lock back.
  Py::Tuple result(2);
  result[0] = Py::String(nameOf(outcome));
  result[1] = outcome == cMdfSourceInflation::inflated ? bytesOf(inflated) : Py::String(reason);
  return result;
}

PyObject* inflateAttachmentEntry(PyObject*, PyObject* args) {
  return pyMethodSupport::guarded([&] { return inflateAttachment(Py::Tuple(args)); });
}

}  // namespace

Py::Object cMdfWrapper::getAttachmentRecords() const {
  Py::List records;
  // Without a source the answer is an empty list, not an error.
  if (!m_source) return records;
  for (const cMdfSourceAttachment& attachment : cMdfSource_attachments(*m_source)) {
    records.append(recordOf(attachment));
  }
  return records;
}

void cMdfWrapper::registerAttachmentsMethod() {
  add_method("_attachment_records",
             pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::getAttachmentRecords>, METH_NOARGS,
             "The attachments as stored (for velquin.MdfFile.get_attachments)");
  add_method("_inflate_attachment", inflateAttachmentEntry, METH_VARARGS,
             "An attachment's deflate bytes inflated to the size it states: (outcome, bytes or "
             "why not) (for velquin.MdfFile.get_attachments)");
}
