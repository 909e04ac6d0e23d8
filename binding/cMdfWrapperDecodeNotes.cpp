// MdfFile._decode_notes: per data group, why its records (or some of them)
// give no message, as the reading core worked it out when the file opened,
// and the damaged blocks reads stepped over since. MdfFile._take_damage: the
// first damage a read of this thread stepped over since the last call.

#include <string>
#include <vector>

#include "cMdfWrapper.h"
#include "pyMethodSupport.h"
#include "velquin/cReason.h"

namespace {

Py::String textOf(const std::string& note) {
  // File bytes in a name need not be UTF-8: never fail over them.
  PyObject* text =
      PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
  if (!text) throw Py::Exception();
  return Py::String(text, true);
}

}  // namespace

void cMdfWrapper::registerDecodeNotesMethod() {
  add_method("_decode_notes", pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::decodeNotes>,
             METH_NOARGS, "Per data group, why records give no message (used by velquin info)");
  add_method("_take_damage", pyMethodSupport::noArgs<cMdfWrapper, &cMdfWrapper::takeDamage>,
             METH_NOARGS, "The first damage reads of this thread stepped over, or None; clears it");
}

// The slot is the calling thread's, as the reads were: no file lock needed.
Py::Object cMdfWrapper::takeDamage() const {
  const cReason* damage = cReason_getDamage();
  if (!damage) return Py::None();
  Py::String text = textOf(damage->text);
  cReason_clearDamage();
  return text;
}

Py::Object cMdfWrapper::decodeNotes() const {
  const ExclusiveUse use(*this);
  Py::List groups;
  for (const std::vector<std::string>& group : m_source->decodeNotes()) {
    Py::List notes;
    for (const std::string& note : group) notes.append(textOf(note));
    if (!m_sizeChange.empty()) notes.append(textOf(m_sizeChange));
    groups.append(notes);
  }
  return groups;
}
