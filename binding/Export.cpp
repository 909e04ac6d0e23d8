// The init functions the interpreter looks for when it imports the module.

#include <new>

#include "VelquinModule.h"

namespace {

VelquinModule* createModule() {
  try {
    return new VelquinModule();
  } catch (Py::BaseException&) {
    // The Python error is set; the import raises it.
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  }
  return nullptr;
}

VelquinModule* theModule() {
  // One instance per process, never deleted. Every caller holds the
  // interpreter lock and the import lock, which serialise the creation; a
  // failed attempt is not remembered, so a later import tries again.
  static VelquinModule* instance = nullptr;
  if (!instance) instance = createModule();
  return instance;
}

}  // namespace

extern "C" PyMODINIT_FUNC PyInit_velquin() {
  VelquinModule* module = theModule();
  if (!module) return nullptr;
  return Py::new_reference_to(module->module());
}

extern "C" PyMODINIT_FUNC PyInit_velquin_d() { return PyInit_velquin(); }
