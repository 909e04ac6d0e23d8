#ifndef VELQUIN_BINDING_CBUSMSGWRAPPER_H
#define VELQUIN_BINDING_CBUSMSGWRAPPER_H

// velquin.BusMsgWrapper: one decoded bus message handed to Python. It owns a
// self-contained copy of the record, so it outlives the MdfFile it came from.
// Its attributes are python-can's names for the record's fields, read from
// the copy only when asked for: iteration makes one wrapper per message.

#include <variant>

#include "CXX/Extensions.hxx"
#include "velquin/cBusMsg.h"

class cBusMsgWrapper : public Py::PythonClass<cBusMsgWrapper> {
 public:
  using Record = std::variant<std::monostate, cCanMsg, cCanErrorMsg, cLinMsg>;

  cBusMsgWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);
  ~cBusMsgWrapper() override;

  static void init_type();

  // A new wrapper holding a copy of a CAN data, CAN remote, CAN error or LIN
  // frame; any other kind raises ValueError "Unknown message type". The start
  // time of the measurement makes its absolute time known (to_can_message).
  static Py::PythonClassObject<cBusMsgWrapper> createFromWrapper(const cBusMsg_s* message,
                                                                 uint64_t startTimeNs);
  // The same as a new reference, without checking the new object's type
  // again: iteration makes one per message.
  static PyObject* newFrom(const cBusMsg_s* message, uint64_t startTimeNs);

  Py::Object rich_compare(const Py::Object& other, int op) override;
  long hash() override;
  Py::Object str() override;
  Py::Object repr() override;
  void reinit(Py::Tuple& args, Py::Dict& kwds) override;

  // The held copy; RuntimeError for a wrapper that holds none.
  const Record& record() const;
  uint64_t startTimeNs() const { return m_startTimeNs; }
  Py::Object toCanMessage();
  // Pickling: (type, (), state); __setstate__ fills only a wrapper that
  // holds no message yet, so messages stay immutable.
  Py::Object reduce();
  Py::Object setState(const Py::Tuple& args);

 private:
  static PyObject* newInstance(PyTypeObject* type, PyObject* args, PyObject* kwds);
  void copyFrom(const cBusMsg_s* message);

  // Held in place rather than behind a second allocation. The copy's data
  // pointer points into the copy itself, so the variant is filled in place
  // and never moved.
  Record m_message;
  uint64_t m_startTimeNs = 0;
};

#endif
