// MdfFile._decode_notes: per data group, why its records (or some of them)
// give no message, as the reading core worked it out when the file opened,
// and the damaged blocks reads stepped over since. MdfFile._take_damage: the
// first damage a read of this thread stepped over since the last call.

#include <cstring>

#include "cMdfWrapper.h"
#include "pyMethodSupport.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"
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

void cMdfWrapper::logDecodeNotes(cMdf* file) {
  const cdeq_cMdfBlockP* list = cMdf_getDataGroups(file);
  if (!list) return;
  for (const cMdfBlockRef& block : *list) {
    cMdfBlock_DG_logDecodeNotes(cMdfBlock_t_to_cMdfBlock_DG_t_mut(block.get()));
  }
}

Py::Object cMdfWrapper::decodeNotes() const {
  const ExclusiveUse use(*this);
  Py::List groups;
  const cdeq_cMdfBlockP* list = cMdf_getDataGroups(file());
  if (!list) return groups;
  for (const cMdfBlockRef& block : *list) {
    const cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t(block.get());
    if (!group) continue;
    Py::List notes;
    for (const cReason& reason : cMdfBlock_DG_decodeNotes(group).reasons) {
      notes.append(textOf(reason.text));
    }
    std::vector<std::string> damage;
    cMdfRecordBytes_damage(group->data.get(), &damage);
    for (const std::string& note : damage) notes.append(textOf(note));
    if (!m_sizeChange.empty()) notes.append(textOf(m_sizeChange));
    groups.append(notes);
  }
  return groups;
}
