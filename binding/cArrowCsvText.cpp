// velquin._csv_text: the CSV text of an Arrow record batch handed over as the
// two PyCapsules of the Arrow PyCapsule interface (batch.__arrow_c_array__()),
// made by the core without the interpreter lock, so that several threads
// make the text of several batches at once. The text goes into a bytearray
// the caller keeps for the next batch (grown when it is too small): fresh
// memory for every batch cost as much in page faults as making the text.

#include <string>

#include "VelquinModule.h"
#include "pyGilRelease.h"
#include "velquin/cArrowCsv.h"
#include "velquin/cReason.h"

namespace {

template <class Node>
const Node* capsulePointer(const Py::Object& capsule, const char* name) {
  void* pointer = PyCapsule_GetPointer(capsule.ptr(), name);
  if (!pointer) throw Py::Exception();
  return static_cast<const Node*>(pointer);
}

}  // namespace

Py::Object VelquinModule::csvText(const Py::Tuple& args) {
  if (args.length() != 4) {
    throw Py::TypeError("_csv_text expects a schema, a batch, header and a bytearray");
  }
  const auto* schema = capsulePointer<ArrowSchema>(args[0], "arrow_schema");
  const auto* batch = capsulePointer<ArrowArray>(args[1], "arrow_array");
  const bool header = args[2].isTrue();
  PyObject* buffer = args[3].ptr();
  if (!PyByteArray_Check(buffer)) throw Py::TypeError("_csv_text writes into a bytearray");
  size_t bound = 0;
  bool accepted;
  {
    GilRelease unlocked;
    cReason_clear();
    accepted = cArrowCsv_bound(schema, batch, header, &bound);
  }
  if (!accepted)
    throw Py::ValueError(std::string("no CSV text of the batch: ") + cReason_getText());
  if (static_cast<size_t>(PyByteArray_GET_SIZE(buffer)) < bound &&
      PyByteArray_Resize(buffer, static_cast<Py_ssize_t>(bound)) != 0) {
    throw Py::Exception();
  }
  size_t written;
  {
    GilRelease unlocked;
    written = cArrowCsv_write(schema, batch, header, PyByteArray_AS_STRING(buffer));
  }
  return Py::Long(static_cast<unsigned long long>(written));
}
