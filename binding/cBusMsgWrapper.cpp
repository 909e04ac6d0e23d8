#include "cBusMsgWrapper.h"

#include <string>
#include <type_traits>

#include "velquin/cstr_support.h"

cBusMsgWrapper::cBusMsgWrapper(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds)
    : Py::PythonClass<cBusMsgWrapper>(self, args, kwds) {}

cBusMsgWrapper::~cBusMsgWrapper() = default;

// The C++ object is built together with the Python object, so that no
// instance (not even one made by calling the type directly) lacks one; an
// instance without a message answers every question with a RuntimeError.
PyObject* cBusMsgWrapper::newInstance(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* object = extension_object_new(type, args, kwds);
  if (!object) return nullptr;
  auto* instance = reinterpret_cast<Py::PythonClassInstance*>(object);
  try {
    Py::Tuple noArgs;
    Py::Dict noKeywords;
    instance->m_pycxx_object = new cBusMsgWrapper(instance, noArgs, noKeywords);
  } catch (Py::BaseException&) {
    Py_DECREF(object);
    return nullptr;
  } catch (std::bad_alloc&) {
    Py_DECREF(object);
    return PyErr_NoMemory();
  }
  return object;
}

void cBusMsgWrapper::reinit(Py::Tuple& args, Py::Dict& kwds) {
  if (args.length() != 0 || kwds.length() != 0) {
    throw Py::TypeError("BusMsgWrapper() takes no arguments");
  }
}

void cBusMsgWrapper::init_type() {
  behaviors().name("velquin.BusMsgWrapper");
  behaviors().doc("Wrapper for messages");
  behaviors().supportGetattro();
  behaviors().supportRichCompare();
  behaviors().supportStr();
  behaviors().set_tp_new(newInstance);
  behaviors().readyType();
}

Py::PythonClassObject<cBusMsgWrapper> cBusMsgWrapper::createFromWrapper(const cBusMsg_s* message) {
  PyObject* object = newInstance(type_object(), nullptr, nullptr);
  if (!object) throw Py::Exception();
  Py::PythonClassObject<cBusMsgWrapper> wrapper(Py::Object(object, true));
  auto* instance = reinterpret_cast<Py::PythonClassInstance*>(object);
  static_cast<cBusMsgWrapper*>(instance->m_pycxx_object)->copyFrom(message);
  return wrapper;
}

void cBusMsgWrapper::copyFrom(const cBusMsg_s* message) {
  switch (message->can.type) {
    case cMdfRecord_type_CAN_DataFrame:
    case cMdfRecord_type_CAN_RemoteFrame:
      cCanMsg_clone(&message->can, &m_message.emplace<cCanMsg>());
      break;
    case cMdfRecord_type_CAN_ErrorFrame:
      cCanErrorMsg_clone(&message->canError, &m_message.emplace<cCanErrorMsg>());
      break;
    case cMdfRecord_type_LIN_Frame:
      cLinMsg_clone(&message->lin, &m_message.emplace<cLinMsg>());
      break;
    default:
      throw Py::ValueError("Unknown message type");
  }
}

cBusMsgWrapper::Header cBusMsgWrapper::header() const {
  return std::visit(
      [](const auto& record) -> Header {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, std::monostate>) {
          throw Py::RuntimeError("BusMsgWrapper holds no message");
        } else if constexpr (std::is_same_v<Record, cCanErrorMsg>) {
          return {record.timestamp, record.id, nullptr, 0};
        } else {
          // The copy's data is its own array; never read past it.
          const uint64_t capacity = sizeof record.dataBytes;
          return {record.timestamp, record.id, record.dataBytes,
                  record.dataLength < capacity ? record.dataLength : capacity};
        }
      },
      m_message);
}

Py::Object cBusMsgWrapper::getattro(const Py::String& name) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &length);
  if (!text) throw Py::Exception();
  const std::string attribute(text, static_cast<size_t>(length));
  if (attribute == "timestamp") return Py::Float(header().timestamp);
  if (attribute == "id") return Py::Long(static_cast<unsigned long>(header().id));
  if (attribute == "data") {
    const Header fields = header();
    if (!fields.data || fields.dataLength == 0) return Py::Bytes();
    return Py::Bytes(reinterpret_cast<const char*>(fields.data),
                     static_cast<Py_ssize_t>(fields.dataLength));
  }
  return genericGetAttro(name);
}

Py::Object cBusMsgWrapper::rich_compare(const Py::Object& other, int op) {
  // Python tries a subclass's reflected comparison first, so the left side
  // may be the subclass instance: both sides must be exactly this type.
  if (Py_TYPE(other.ptr()) != type_object() || Py_TYPE(selfPtr()) != type_object()) {
    throw Py::RuntimeError("Cannot compare different types");
  }
  auto* instance = reinterpret_cast<Py::PythonClassInstance*>(other.ptr());
  const double left = header().timestamp;
  const double right = static_cast<cBusMsgWrapper*>(instance->m_pycxx_object)->header().timestamp;
  bool result = false;
  switch (op) {
    case Py_LT:
      result = left < right;
      break;
    case Py_LE:
      result = left <= right;
      break;
    case Py_EQ:
      result = left == right;
      break;
    case Py_NE:
      result = left != right;
      break;
    case Py_GT:
      result = left > right;
      break;
    case Py_GE:
      result = left >= right;
      break;
    default:
      break;
  }
  return Py::Boolean(result);
}

Py::Object cBusMsgWrapper::str() {
  const Header fields = header();
  std::string text;
  cstr_support_append_fmt(&text, "%.6f - %08X - ", fields.timestamp, fields.id);
  cstr_support_append_hex_buffer(&text, fields.data, static_cast<int64_t>(fields.dataLength));
  return Py::String(text);
}
