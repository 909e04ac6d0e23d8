// MdfFile.get_signals: decoding frames into signals with CAN databases is
// column arithmetic over the DataFrame export, written in Python
// (velquin/signals.py); the method only hands the call over.

#include "cMdfWrapper.h"
#include "pyTypeSupport.h"

namespace {

PyObject* getSignals(PyObject* self, PyObject* args, PyObject* keywords) {
  try {
    const Py::Object function = importModule("velquin.signals").getAttr("get_signals");
    const Py::Tuple given(args);
    Py::Tuple forwarded(given.length() + 1);
    forwarded[0] = Py::Object(self);
    for (Py_ssize_t i = 0; i < given.length(); ++i) forwarded[i + 1] = given[i];
    return PyObject_Call(function.ptr(), forwarded.ptr(), keywords);
  } catch (Py::BaseException&) {
    return nullptr;  // the Python error is set
  }
}

}  // namespace

void cMdfWrapper::registerSignalsMethod() {
  add_method("get_signals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(getSignals)),
             METH_VARARGS | METH_KEYWORDS,
             "get_signals(database=None, *, decode_choices=False, j1939=False)\n--\n\n"
             "Physical values of the CAN signals in the file, decoded with CAN databases: "
             "{message name: pandas.DataFrame} (see velquin.signals.get_signals)");
}
