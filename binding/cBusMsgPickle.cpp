/*
 * Converts a record and its start time to a flat 15-item tuple and back. StateFields is the common
 * middle step: fieldsOfRecord fills it for pickleStateOf, and PyArg_ParseTuple fills it for
 * messageOf, which rebuilds the record. The tuple positions, kStateFormat and the argument list in
 * messageFromPickleState describe the same sequence, so a change to one must be made in all three.
 */
#include "cBusMsgPickle.h"

#include <cstring>
#include <string>

namespace {

// kind, timestamp, id, dataLength, data, ide, dir, edl, esi, brs, busChannel,
// dlc, errorType, receivedDataByteCount, startTimeNs
constexpr char kStateFormat[] = "idIKO!pppppbbIbK";

struct StateFields {
  int kind = 0;
  double timestamp = 0;
  unsigned int id = 0;
  unsigned long long dataLength = 0;
  char* data = nullptr;
  Py_ssize_t dataSize = 0;
  int ide = 0, dir = 0, edl = 0, esi = 0, brs = 0;
  unsigned char busChannel = 0, dlc = 0, receivedBytes = 0;
  unsigned int errorType = 0;
  unsigned long long startTimeNs = 0;
};

template <class Message>
uint64_t heldBytes(const Message& message) {
  // Used both for writing the payload and for checking it on loading, so an oversized logged
  // length survives the round trip: with a 64-byte array, length 70 is stored as 70 beside 64
  // bytes, and accepted again.
  const uint64_t capacity = sizeof message.dataBytes;
  return message.dataLength < capacity ? message.dataLength : capacity;
}

Py::Bytes payloadOf(const uint8_t* bytes, uint64_t length) {
  return Py::Bytes(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(length));
}

StateFields fieldsOfRecord(const cBusMsgWrapper::Record& record) {
  StateFields state;
  if (const auto* can = std::get_if<cCanMsg>(&record)) {
    // The kind comes from the remote flag, not from the type member; messageOf sets both from the
    // kind.
    state.kind = can->remote ? cMdfRecord_type_CAN_RemoteFrame : cMdfRecord_type_CAN_DataFrame;
    state.timestamp = can->timestamp;
    state.id = can->id;
    state.dataLength = can->dataLength;
    state.ide = can->ide, state.dir = can->dir, state.edl = can->edl;
    state.esi = can->esi, state.brs = can->brs;
    state.busChannel = can->busChannel, state.dlc = can->dlc;
  } else if (const auto* error = std::get_if<cCanErrorMsg>(&record)) {
    state.kind = cMdfRecord_type_CAN_ErrorFrame;
    state.timestamp = error->timestamp;
    state.id = error->id;
    state.busChannel = error->busChannel;
    state.errorType = error->errorType;
  } else {
    const auto& lin = std::get<cLinMsg>(record);
    state.kind = cMdfRecord_type_LIN_Frame;
    state.timestamp = lin.timestamp;
    state.id = lin.id;
    state.dataLength = lin.dataLength;
    state.dir = lin.dir;
    state.busChannel = lin.busChannel;
    state.receivedBytes = lin.receivedDataByteCount;
  }
  return state;
}

Py::Bytes heldPayload(const cBusMsgWrapper::Record& record) {
  if (const auto* can = std::get_if<cCanMsg>(&record)) {
    return payloadOf(can->dataBytes, heldBytes(*can));
  }
  if (const auto* lin = std::get_if<cLinMsg>(&record)) {
    return payloadOf(lin->dataBytes, heldBytes(*lin));
  }
  // Error frames carry no payload, but the O! format demands a bytes object, so this is empty
  // bytes and not None.
  return Py::Bytes();
}

// The payload must be exactly what a record of that length holds.
template <class Message>
void fillPayload(const StateFields& state, Message* message) {
  // Must come first: heldBytes reads the length from the message. The check after it also bounds
  // the memcpy to the array.
  message->dataLength = state.dataLength;
  if (static_cast<uint64_t>(state.dataSize) != heldBytes(*message)) {
    throw Py::ValueError("BusMsgWrapper state: the payload does not match its length");
  }
  std::memcpy(message->dataBytes, state.data, static_cast<size_t>(state.dataSize));
  message->data = message->dataBytes;
}

// The fields every kind of record has.
template <class Message>
Message& withCommonFields(const StateFields& state, Message* message) {
  // messageOf calls this from inside its matching cases, so the cast does not see an unknown kind.
  message->type = static_cast<cMdfRecord_type>(state.kind);
  message->timestamp = state.timestamp;
  message->id = state.id;
  message->busChannel = state.busChannel;
  return *message;
}

cBusMsg_s messageOf(const StateFields& state) {
  cBusMsg_s message;
  // Members that the state does not carry stay zero instead of holding stack contents.
  std::memset(&message, 0, sizeof message);
  switch (state.kind) {
    case cMdfRecord_type_CAN_DataFrame:
    case cMdfRecord_type_CAN_RemoteFrame: {
      cCanMsg& can = withCommonFields(state, &message.can);
      fillPayload(state, &can);
      can.ide = state.ide, can.dir = state.dir, can.edl = state.edl;
      can.esi = state.esi, can.brs = state.brs;
      can.remote = state.kind == cMdfRecord_type_CAN_RemoteFrame;
      can.dlc = state.dlc;
      break;
    }
    case cMdfRecord_type_CAN_ErrorFrame:
      withCommonFields(state, &message.canError).errorType = state.errorType;
      break;
    case cMdfRecord_type_LIN_Frame: {
      cLinMsg& lin = withCommonFields(state, &message.lin);
      fillPayload(state, &lin);
      lin.dir = state.dir;
      lin.receivedDataByteCount = state.receivedBytes;
      break;
    }
    default:
      throw Py::ValueError("Unknown message type");
  }
  return message;
}

}  // namespace

Py::Tuple pickleStateOf(const cBusMsgWrapper::Record& record, uint64_t startTimeNs) {
  const StateFields state = fieldsOfRecord(record);
  // One item per unit of kStateFormat; O! counts as one.
  Py::Tuple tuple(15);
  tuple[0] = Py::Long(state.kind);
  tuple[1] = Py::Float(state.timestamp);
  tuple[2] = Py::Long(static_cast<unsigned long>(state.id));
  tuple[3] = Py::Long(state.dataLength);
  tuple[4] = heldPayload(record);
  tuple[5] = Py::Boolean(state.ide);
  tuple[6] = Py::Boolean(state.dir);
  tuple[7] = Py::Boolean(state.edl);
  tuple[8] = Py::Boolean(state.esi);
  tuple[9] = Py::Boolean(state.brs);
  tuple[10] = Py::Long(static_cast<long>(state.busChannel));
  tuple[11] = Py::Long(static_cast<long>(state.dlc));
  tuple[12] = Py::Long(static_cast<unsigned long>(state.errorType));
  tuple[13] = Py::Long(static_cast<long>(state.receivedBytes));
  tuple[14] = Py::Long(static_cast<unsigned long long>(startTimeNs));
  return tuple;
}

cBusMsg_s messageFromPickleState(const Py::Object& state, uint64_t* startTimeNs) {
  // PyArg_ParseTuple would report a non-tuple as a SystemError.
  if (!PyTuple_Check(state.ptr())) throw Py::TypeError("BusMsgWrapper state must be a tuple");
  StateFields fields;
  PyObject* payload = nullptr;
  // The || matters: payload is set only once parsing has succeeded. Both calls leave a Python
  // error behind on failure, which Py::Exception() passes on.
  if (!PyArg_ParseTuple(state.ptr(), kStateFormat, &fields.kind, &fields.timestamp, &fields.id,
                        &fields.dataLength, &PyBytes_Type, &payload, &fields.ide, &fields.dir,
                        &fields.edl, &fields.esi, &fields.brs, &fields.busChannel, &fields.dlc,
                        &fields.errorType, &fields.receivedBytes, &fields.startTimeNs) ||
      PyBytes_AsStringAndSize(payload, &fields.data, &fields.dataSize) != 0) {
    throw Py::Exception();
  }
  // Throws for a bad state before *startTimeNs is written, so the caller's value stays untouched.
  const cBusMsg_s message = messageOf(fields);
  *startTimeNs = fields.startTimeNs;
  return message;
}
