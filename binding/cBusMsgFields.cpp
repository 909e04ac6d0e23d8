/*
 * Flattens a held record of whichever kind into one cBusMsgFields view, and answers Python
 * attributes, equality and the hash from it. fieldsOf picks a filler by the variant's alternative;
 * the filler starts from a zeroed view and lets the kind's field table assign the slots. An
 * attribute access enters readField, which builds a fresh view and hands it to the Reader kept in
 * the descriptor's closure. The view carries a pointer to the payload and not a copy, so use it
 * while the record still exists.
 */
#include "cBusMsgFields.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "busMsgKindTable.h"
#include "velquin/cBusMsgKinds.h"

namespace {

// How a slot of the view is filled from its message member: the read
// column of the kind's field table (cBusMsgKinds.h).
template <class Message, class Value>
Value asIs(const Message&, Value value) {
  return value;
}
template <class Message>
bool negated(const Message&, bool value) {
  return !value;
}
// The copy's data is its own array; never read past it.
template <class Message>
uint64_t clampedLength(const Message& message, uint64_t) {
  // The unnamed second parameter is there to fit the read(message, member) call of VIEW_SLOT. With
  // a 64-byte array, a logged length of 70 yields 64 and one of 12 stays 12.
  const uint64_t capacity = sizeof message.dataBytes;
  return message.dataLength < capacity ? message.dataLength : capacity;
}
// What a remote frame requests. python-can's MF4Writer (asammdf underneath)
// logs the request in the DLC alone and leaves DataLength 0; a classic
// frame's DLC above 8 still asks for 8 bytes.
uint64_t requestedLength(const cCanMsg& message, uint64_t) {
  // A logged length wins over the DLC but is still clamped. With length 0, DLC 5 gives 5 and DLC
  // 12 gives 8.
  if (message.dataLength != 0) return clampedLength(message, message.dataLength);
  return message.dlc < 8 ? message.dlc : 8;
}

// payload, sameContent and contentHash read dataLength bytes through the pointer canFields takes
// from here, so a requested length must not exceed this array.
const uint8_t kNoPayload[cCanMsg_maxDataLength] = {};

// A table row passes ten arguments; the assignment needs the source member, the target slot and
// the read function, and ignores the rest. It relies on the fillers' local names fields and
// message.
#define VIEW_SLOT(member, rule, Type, column, dtype, arrow, slot, attribute, read, decode) \
  fields.slot = read(message, message.member);

cBusMsgFields canFields(const cCanMsg& message) {
  // The braces zero the slots that no row assigns. Equality compares them too, so an uninitialized
  // one could make equal messages differ.
  cBusMsgFields fields{};
  if (message.remote) {
    fields.kind = cMdfRecord_type_CAN_RemoteFrame;
    fields.data = kNoPayload;  // zeros of the requested length
    VELQUIN_CAN_REMOTE_FRAME_FIELDS(VIEW_SLOT, VIEW_SLOT, VIEW_SLOT, VIEW_SLOT)
  } else {
    fields.kind = cMdfRecord_type_CAN_DataFrame;
    VELQUIN_CAN_DATA_FRAME_FIELDS(VIEW_SLOT, VIEW_SLOT, VIEW_SLOT, VIEW_SLOT)
  }
  return fields;
}

cBusMsgFields errorFields(const cCanErrorMsg& message) {
  cBusMsgFields fields{};
  fields.kind = cMdfRecord_type_CAN_ErrorFrame;
  fields.rx = true;
  VELQUIN_CAN_ERROR_FRAME_FIELDS(VIEW_SLOT, VIEW_SLOT, VIEW_SLOT, VIEW_SLOT)
  return fields;
}

cBusMsgFields linFields(const cLinMsg& message) {
  cBusMsgFields fields{};
  fields.kind = cMdfRecord_type_LIN_Frame;
  VELQUIN_LIN_FRAME_FIELDS(VIEW_SLOT, VIEW_SLOT, VIEW_SLOT, VIEW_SLOT)
  return fields;
}
#undef VIEW_SLOT

bool sameTime(double lhs, double rhs) { return lhs == rhs || (std::isnan(lhs) && std::isnan(rhs)); }

// ---------------------------------------------------------------------------
// Attributes

using Reader = PyObject* (*)(const cBusMsgFields&);

PyObject* boolean(bool value) { return PyBool_FromLong(value); }

PyObject* payload(const cBusMsgFields& fields) {
  if (!fields.data || fields.dataLength == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(fields.data),
                                   static_cast<Py_ssize_t>(fields.dataLength));
}

// The velquin.MessageTypes member of a kind, looked up once.
PyObject* kindMember(int kind) {
  static PyObject* members[cMdfRecord_type_LIN_Frame + 1] = {};
  const char* name = kindNameOf(kind);
  // The name check also guards the array index below: a kind that kindNameOf names must lie
  // between 0 and cMdfRecord_type_LIN_Frame.
  if (!name) {
    PyErr_SetString(PyExc_ValueError, "Unknown message type");
    return nullptr;
  }
  // A failed lookup leaves the entry null, so the next access tries again.
  if (!members[kind]) {
    PyObject* module = PyImport_ImportModule("velquin");
    if (!module) return nullptr;
    PyObject* types = PyObject_GetAttrString(module, "MessageTypes");
    Py_DECREF(module);
    if (!types) return nullptr;
    members[kind] = PyObject_GetAttrString(types, name);  // kept for good
    Py_DECREF(types);
    if (!members[kind]) return nullptr;
  }
  // The array keeps its own reference; without this one, the caller's release would use up the
  // cached one.
  Py_INCREF(members[kind]);
  return members[kind];
}

PyObject* readField(PyObject* self, void* closure) {
  auto* instance = reinterpret_cast<Py::PythonClassInstance*>(self);
  auto* wrapper = static_cast<cBusMsgWrapper*>(instance->m_pycxx_object);
  try {
    if (!wrapper) throw Py::RuntimeError("BusMsgWrapper holds no message");
    // record() throws for an empty wrapper. The throw has already set the Python error, so the
    // catch below just returns null.
    cBusMsgFields fields = fieldsOf(wrapper->record());
    fields.startTimeNs = wrapper->startTimeNs();
    return reinterpret_cast<Reader>(closure)(fields);
  } catch (Py::BaseException&) {
    return nullptr;
  }
}

PyObject* timestampOf(const cBusMsgFields& f) { return PyFloat_FromDouble(f.timestamp); }
// Formed from whole nanoseconds in Python ints, so that no float of the size
// of the absolute time (which would lose the last digits) is ever made; the
// rounding (to even) is Python's round(), as everywhere else velquin forms it.
PyObject* timestampNsOf(const cBusMsgFields& f) {
  if (!std::isfinite(f.timestamp)) Py_RETURN_NONE;
  // With a start of 1700000000000000000 and a timestamp of 1.5, the offset is 1500000000 and the
  // sum 1700000001500000000; doubles of that size are 256 apart.
  PyObject* offset = PyLong_FromDouble(std::nearbyint(f.timestamp * 1e9));
  if (!offset) return nullptr;
  PyObject* start = PyLong_FromUnsignedLongLong(f.startTimeNs);
  PyObject* sum = start ? PyNumber_Add(start, offset) : nullptr;
  Py_XDECREF(start);
  Py_DECREF(offset);
  return sum;
}
PyObject* idOf(const cBusMsgFields& f) { return PyLong_FromUnsignedLong(f.id); }
// Reads dataLength and not dlcCode: a CAN FD frame with DLC code 15 and 64 bytes gives 64.
PyObject* dlcOf(const cBusMsgFields& f) { return PyLong_FromUnsignedLongLong(f.dataLength); }
PyObject* extendedOf(const cBusMsgFields& f) { return boolean(f.extendedId); }
PyObject* remoteOf(const cBusMsgFields& f) {
  return boolean(f.kind == cMdfRecord_type_CAN_RemoteFrame);
}
PyObject* errorOf(const cBusMsgFields& f) {
  return boolean(f.kind == cMdfRecord_type_CAN_ErrorFrame);
}
PyObject* fdOf(const cBusMsgFields& f) { return boolean(f.fd); }
PyObject* bitrateSwitchOf(const cBusMsgFields& f) { return boolean(f.bitrateSwitch); }
PyObject* esiOf(const cBusMsgFields& f) { return boolean(f.errorStateIndicator); }
PyObject* rxOf(const cBusMsgFields& f) { return boolean(f.rx); }
PyObject* channelOf(const cBusMsgFields& f) { return PyLong_FromLong(f.channel); }
PyObject* kindOf(const cBusMsgFields& f) { return kindMember(f.kind); }
PyObject* errorTypeOf(const cBusMsgFields& f) {
  // 0 is a valid error type, so the 0 that other kinds have in the view must not be returned as
  // one.
  if (f.kind != cMdfRecord_type_CAN_ErrorFrame) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(f.errorType);
}

PyGetSetDef field(const char* name, Reader read, const char* doc) {
  // The null setter makes the attribute read-only. The reader travels as the closure, and
  // readField casts it back to the same type.
  return {name, readField, nullptr, doc, reinterpret_cast<void*>(read)};
}

PyGetSetDef kTable[] = {
    field("timestamp", timestampOf,
          "Seconds from the start of the measurement (float); timestamp_ns is the absolute time."),
    field("timestamp_ns", timestampNsOf,
          "The absolute time: nanoseconds since 1970-01-01 UTC (int), the start of the "
          "measurement plus timestamp; None when timestamp is not finite."),
    field(
        "id", idOf,
        "The identifier, without the extended-id flag (an error frame's if it logs one, else 0)."),
    field("arbitration_id", idOf, "The identifier, as python-can names it (same as id)."),
    field("data", payload,
          "The payload (bytes): zero bytes of the requested length for a remote frame, "
          "empty for an error frame."),
    field("dlc", dlcOf,
          "The payload length in bytes, as python-can uses it (a remote frame's requested "
          "length)."),
    field("is_extended_id", extendedOf, "True for a CAN frame with a 29-bit identifier."),
    field("is_remote_frame", remoteOf, "True for a CAN remote frame."),
    field("is_error_frame", errorOf, "True for a CAN error frame."),
    field("is_fd", fdOf, "True for a CAN FD frame."),
    field("bitrate_switch", bitrateSwitchOf,
          "True when a CAN FD frame's data phase used the higher bit rate."),
    field("error_state_indicator", esiOf, "True when a CAN FD sender was error passive."),
    field("is_rx", rxOf, "True for a received frame, False for one the logger transmitted."),
    field("channel", channelOf, "The bus channel the frame was logged on (int)."),
    field("kind", kindOf, "The kind of message, a velquin.MessageTypes member."),
    field("error_type", errorTypeOf,
          "For error frames the logged error type (1 bit, 2 form, 3 bit stuffing, 4 CRC, "
          "5 acknowledgment error; 0 other); None for every other kind."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

cBusMsgFields fieldsOf(const cBusMsgWrapper::Record& record) {
  if (const auto* can = std::get_if<cCanMsg>(&record)) return canFields(*can);
  if (const auto* error = std::get_if<cCanErrorMsg>(&record)) return errorFields(*error);
  // std::get throws std::bad_variant_access for an empty variant; callers pass what record()
  // returned, which rules that case out.
  return linFields(std::get<cLinMsg>(record));
}

bool sameContent(const cBusMsgFields& lhs, const cBusMsgFields& rhs) {
  // The lengths are compared before memcmp, so both payloads have the bytes it reads, and length 0
  // skips it because data may be null. The logged DLC counts as well: remote frames with length 0
  // and DLC 8 or 9 both show 8 zero bytes, yet are unequal.
  return lhs.kind == rhs.kind && sameTime(lhs.timestamp, rhs.timestamp) && lhs.id == rhs.id &&
         lhs.dataLength == rhs.dataLength &&
         (lhs.dataLength == 0 || std::memcmp(lhs.data, rhs.data, lhs.dataLength) == 0) &&
         lhs.extendedId == rhs.extendedId && lhs.fd == rhs.fd &&
         lhs.bitrateSwitch == rhs.bitrateSwitch &&
         lhs.errorStateIndicator == rhs.errorStateIndicator && lhs.rx == rhs.rx &&
         lhs.channel == rhs.channel && lhs.dlcCode == rhs.dlcCode &&
         lhs.receivedBytes == rhs.receivedBytes && lhs.errorType == rhs.errorType;
}

// Takes in kind, time, id, channel and payload, all of which sameContent compares, so equal
// messages hash alike. The flags are left out, which costs no more than extra collisions. Mixing
// in something that sameContent ignores, such as startTimeNs, would break the agreement.
Py_hash_t contentHash(const cBusMsgFields& fields) {
  // FNV-1a over the content; the time stamp enters as its value, so that
  // 0.0 and -0.0 (equal) hash alike, and every NaN as one value.
  uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](uint64_t value) {
    // Feeds eight bytes per value, lowest first. Shifting instead of reading memory keeps the
    // result independent of byte order.
    for (int byte = 0; byte < 8; ++byte) {
      hash = (hash ^ ((value >> (8 * byte)) & 0xFF)) * 1099511628211ull;
    }
  };
  double time = fields.timestamp == 0.0 ? 0.0 : fields.timestamp;
  uint64_t timeBits = 0;
  if (std::isnan(time)) time = std::numeric_limits<double>::quiet_NaN();
  std::memcpy(&timeBits, &time, sizeof timeBits);
  mix(static_cast<uint64_t>(fields.kind));
  mix(timeBits);
  mix(fields.id);
  mix(fields.channel);
  for (uint64_t i = 0; i < fields.dataLength; ++i) mix(fields.data[i]);
  const Py_hash_t result = static_cast<Py_hash_t>(hash);
  return result == -1 ? -2 : result;  // -1 tells Python the hash failed
}

PyGetSetDef* busMsgGetSetTable() { return kTable; }
