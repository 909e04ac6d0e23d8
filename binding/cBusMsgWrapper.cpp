/*
 * Implements the Python message type: creating it, filling it once, and comparing, hashing,
 * printing and pickling it. A wrapper starts out empty and gets its record through copyFrom,
 * called by newFrom for a new message or by setState when unpickling. Afterwards the record is
 * just read, mostly through record(), which refuses an empty wrapper, and fieldsOf, which gives
 * one view for all kinds. init_type has to run before newFrom, which needs the finished type
 * object.
 */
#include "cBusMsgWrapper.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <type_traits>

#include "busMsgKindTable.h"
#include "cBusMsgFields.h"
#include "cBusMsgPickle.h"
#include "pyMethodSupport.h"
#include "pyTypeSupport.h"

namespace {

// Formats in two passes, one to measure and one to write. The first vsnprintf uses up its va_list,
// so the second needs the copy. A length of 0 or an error leaves the text as it was.
__attribute__((format(printf, 2, 3))) void appendFormatted(std::string* text, const char* format,
                                                           ...) {
  va_list arguments, again;
  va_start(arguments, format);
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  if (length > 0) {
    const size_t start = text->size();
    // One extra character makes room for the terminator: appending "abc" to 5 characters resizes
    // to 9, writes 4 from index 5, and pop_back leaves 8.
    text->resize(start + static_cast<size_t>(length) + 1);
    std::vsnprintf(&(*text)[start], static_cast<size_t>(length) + 1, format, again);
    text->pop_back();  // the terminator vsnprintf wrote
  }
  va_end(again);
  va_end(arguments);
}

void appendHex(std::string* text, const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t at = 0; at < length; ++at) {
    text->push_back(kDigits[data[at] >> 4]);
    text->push_back(kDigits[data[at] & 0x0F]);
  }
}

}  // namespace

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
  // The constructor ignores both; made once, since iteration makes a wrapper
  // per message. Never released: the interpreter may be gone when statics go.
  static Py::Tuple* const noArgs = new Py::Tuple();
  static Py::Dict* const noKeywords = new Py::Dict();
  try {
    // From here the Python object owns the C++ one. Exceptions are turned into Python errors below
    // because the interpreter calls this function through tp_new and cannot take a C++ exception.
    instance->m_pycxx_object = new cBusMsgWrapper(instance, *noArgs, *noKeywords);
  } catch (Py::BaseException&) {
    Py_DECREF(object);
    return nullptr;
  } catch (std::bad_alloc&) {
    Py_DECREF(object);
    return PyErr_NoMemory();
  }
  return object;
}

// PyCXX calls this from __init__ in place of the constructor, because newInstance has already
// attached the C++ object. So the argument check sits here, and a repeated __init__ leaves a held
// message alone.
void cBusMsgWrapper::reinit(Py::Tuple& args, Py::Dict& kwds) {
  if (args.length() != 0 || kwds.length() != 0) {
    throw Py::TypeError("BusMsgWrapper() takes no arguments");
  }
}

void cBusMsgWrapper::init_type() {
  behaviors().name("velquin.BusMsgWrapper");
  behaviors().doc(
      "One bus message (CAN, CAN FD, CAN remote or error frame, or LIN frame) with "
      "python-can's attribute names. Equal when kind, time, id, payload and flags are "
      "equal; ordered by time.");
  behaviors().supportRichCompare();
  behaviors().supportHash();
  behaviors().supportStr();
  behaviors().supportRepr();
  behaviors().set_tp_new(newInstance);
  behaviors().type_object()->tp_getset = busMsgGetSetTable();
  add_method("to_can_message",
             pyMethodSupport::noArgs<cBusMsgWrapper, &cBusMsgWrapper::toCanMessage>, METH_NOARGS,
             "to_can_message() -> can.Message\n\nThe message as a python-can Message, its "
             "timestamp the absolute time in seconds since 1970-01-01 UTC. Needs python-can.");
  add_method("__reduce__", pyMethodSupport::noArgs<cBusMsgWrapper, &cBusMsgWrapper::reduce>,
             METH_NOARGS, "Pickling support: a message unpickles to an equal message.");
  add_method("__setstate__", pyMethodSupport::varArgs<cBusMsgWrapper, &cBusMsgWrapper::setState>,
             METH_VARARGS,
             "Unpickling support; refused for a wrapper that already holds a message.");
  // PyType_Ready builds the type's attributes from the slots and tables set above, so getset
  // table, tp_new and methods have to be in place first.
  behaviors().readyType();
}

Py::PythonClassObject<cBusMsgWrapper> cBusMsgWrapper::createFromWrapper(const cBusMsg_s* message,
                                                                        uint64_t startTimeNs) {
  // true hands the new reference over to Py::Object; without it the count would be one too high
  // and the message would leak.
  return Py::PythonClassObject<cBusMsgWrapper>(Py::Object(newFrom(message, startTimeNs), true));
}

PyObject* cBusMsgWrapper::newFrom(const cBusMsg_s* message, uint64_t startTimeNs) {
  PyObject* object = newInstance(type_object(), nullptr, nullptr);
  if (!object) throw Py::Exception();
  auto* instance = reinterpret_cast<Py::PythonClassInstance*>(object);
  auto* created = static_cast<cBusMsgWrapper*>(instance->m_pycxx_object);
  try {
    // Throws for an unknown kind; the handler then releases the still empty wrapper, so nothing
    // leaks.
    created->copyFrom(message);
  } catch (...) {
    Py_DECREF(object);
    throw;
  }
  created->m_startTimeNs = startTimeNs;
  return object;
}

void cBusMsgWrapper::copyFrom(const cBusMsg_s* message) {
  // The kind is read through the can member whatever the record is, which relies on type having
  // the same place in all the message structs. The default case throws before any emplace, so the
  // wrapper stays empty.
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

const cBusMsgWrapper::Record& cBusMsgWrapper::record() const {
  if (std::holds_alternative<std::monostate>(m_message)) {
    throw Py::RuntimeError("BusMsgWrapper holds no message");
  }
  return m_message;
}

namespace {

// Null for an object of another type.
const cBusMsgWrapper* wrapperOf(PyObject* object) {
  if (!PyObject_TypeCheck(object, cBusMsgWrapper::type_object())) return nullptr;
  auto* instance = reinterpret_cast<Py::PythonClassInstance*>(object);
  // Throws instead of returning null, since null already means a foreign type.
  if (!instance->m_pycxx_object) throw Py::RuntimeError("BusMsgWrapper holds no message");
  return static_cast<const cBusMsgWrapper*>(instance->m_pycxx_object);
}

// With a NaN time all four orderings are False. Two messages with equal times but different
// content are <= and >= each other and still not ==.
bool ordered(double left, double right, int op) {
  switch (op) {
    case Py_LT:
      return left < right;
    case Py_LE:
      return left <= right;
    case Py_GT:
      return left > right;
    case Py_GE:
      return left >= right;
    default:
      return false;
  }
}

}  // namespace

// Equality is by content; the orderings are by time only, which is what a
// time merge needs (equal times are neither less nor greater). Anything that
// is no message is left to Python (NotImplemented), so == is False and < a
// TypeError.
Py::Object cBusMsgWrapper::rich_compare(const Py::Object& other, int op) {
  const cBusMsgWrapper* that = wrapperOf(other.ptr());
  if (!that) return Py::Object(Py_NotImplemented);
  // Both sides must hold a message, even for ==; a foreign object was turned away before this
  // point.
  const cBusMsgFields left = fieldsOf(record());
  const cBusMsgFields right = fieldsOf(that->record());
  // The outer == flips the result for !=: equal content gives true == true for Py_EQ and true ==
  // false for Py_NE.
  if (op == Py_EQ || op == Py_NE) return Py::Boolean(sameContent(left, right) == (op == Py_EQ));
  return Py::Boolean(ordered(left.timestamp, right.timestamp, op));
}

long cBusMsgWrapper::hash() { return static_cast<long>(contentHash(fieldsOf(record()))); }

Py::Object cBusMsgWrapper::str() {
  const cBusMsgFields fields = fieldsOf(record());
  std::string text;
  // Time 1.5, id 0x123 and bytes 01 FF print as "1.500000 - 00000123 - 01FF"; an error frame ends
  // after the last dash.
  appendFormatted(&text, "%.6f - %08X - ", fields.timestamp, fields.id);
  appendHex(&text, fields.data, fields.dataLength);
  return Py::String(text);
}

Py::Object cBusMsgWrapper::repr() {
  const cBusMsgFields fields = fieldsOf(record());
  const char* kind = kindNameOf(fields.kind);
  std::string text;
  appendFormatted(&text, "<BusMsgWrapper %s t=%.6f id=0x%X", kind ? kind : "", fields.timestamp,
                  fields.id);
  // An error frame has no payload to show, so its error type takes that place. dlc below is the
  // payload length, so a remote frame asking for 2 bytes prints dlc=2 data=0000.
  if (fields.kind == cMdfRecord_type_CAN_ErrorFrame) {
    appendFormatted(&text, " error_type=%u", fields.errorType);
  } else {
    appendFormatted(&text, " dlc=%llu data=", static_cast<unsigned long long>(fields.dataLength));
    appendHex(&text, fields.data, fields.dataLength);
  }
  appendFormatted(&text, " channel=%u>", static_cast<unsigned>(fields.channel));
  return Py::String(text);
}

// What python-can's Message holds is decided in Python (velquin._messages).
Py::Object cBusMsgWrapper::toCanMessage() {
  const Py::Object convert = importModule("velquin._messages").getAttr("to_can_message");
  // Passed as whole nanoseconds, because a double could not hold the absolute time exactly.
  const Py::Long start(static_cast<unsigned long long>(m_startTimeNs));
  return callObject(convert, Py::TupleN(self(), start));
}

Py::Object cBusMsgWrapper::reduce() {
  // Unpickling calls the type with the empty tuple, which gives an empty wrapper, and then passes
  // the third item to __setstate__. record() raises here if there is nothing to pickle.
  return Py::TupleN(type(), Py::Tuple(), pickleStateOf(record(), m_startTimeNs));
}

Py::Object cBusMsgWrapper::setState(const Py::Tuple& args) {
  if (args.length() != 1) throw Py::TypeError("__setstate__() takes exactly one argument");
  if (!std::holds_alternative<std::monostate>(m_message)) {
    throw Py::TypeError("BusMsgWrapper already holds a message: messages are immutable");
  }
  uint64_t startTimeNs = 0;
  // The state is decoded completely before a member changes, so a rejected one leaves the wrapper
  // empty and open to another __setstate__.
  const cBusMsg_s message = messageFromPickleState(args[0], &startTimeNs);
  copyFrom(&message);
  m_startTimeNs = startTimeNs;
  return Py::None();
}
