#ifndef VELQUIN_BINDING_CBUSMSGWRAPPER_H
#define VELQUIN_BINDING_CBUSMSGWRAPPER_H

// velquin.BusMsgWrapper: one decoded bus message handed to Python. It owns a
// self-contained copy of the record, so it outlives the MdfFile it came from.

#include <variant>

#include "CXX/Extensions.hxx"
#include "velquin/cBusMsg.h"

class cBusMsgWrapper : public Py::PythonClass<cBusMsgWrapper> {
 public:
  cBusMsgWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);
  ~cBusMsgWrapper() override;

  static void init_type();

  // A new wrapper holding a copy of a CAN data, CAN remote, CAN error or LIN
  // frame; any other kind raises ValueError "Unknown message type".
  static Py::PythonClassObject<cBusMsgWrapper> createFromWrapper(const cBusMsg_s* message);

  Py::Object getattro(const Py::String& name) override;
  Py::Object rich_compare(const Py::Object& other, int op) override;
  Py::Object str() override;
  void reinit(Py::Tuple& args, Py::Dict& kwds) override;

 private:
  struct Header {
    double timestamp;
    uint32_t id;
    const uint8_t* data;
    uint64_t dataLength;
  };

  static PyObject* newInstance(PyTypeObject* type, PyObject* args, PyObject* kwds);
  void copyFrom(const cBusMsg_s* message);
  // The common fields of the held copy; RuntimeError for an empty wrapper.
  Header header() const;

  // Held in place rather than behind a second allocation: iteration makes one
  // wrapper per message. The copy's data pointer points into the copy itself,
  // so the variant is filled in place and never moved.
  std::variant<std::monostate, cCanMsg, cCanErrorMsg, cLinMsg> m_message;
};

#endif
