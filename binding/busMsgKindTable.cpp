/*
 * Builds the Python dict of message fields by expanding the core's per-kind field lists. Each list
 * macro is handed four row macros, one per role, and every row it expands to appends one tuple, so
 * a field added to a list appears here without further edits.
 */
#include "busMsgKindTable.h"

#include "velquin/cBusMsg.h"
#include "velquin/cBusMsgKinds.h"

namespace {

Py::Object textOrNone(const char* text) {
  if (text == nullptr) return Py::None();
  return Py::String(text);
}

// Relies on a list named fields in the scope where it expands, which DESCRIBE_KIND supplies. The
// role is turned into text by the preprocessor; arguments the tuple does not use are dropped.
#define DESCRIBE(role, member, rule, Type, column, dtype, arrow, slot, attribute, read, decode) \
  fields.append(Py::TupleN(Py::String(column), Py::String(#role), Py::String(dtype),            \
                           Py::String(arrow), textOrNone(attribute)));

#define DESCRIBE_TIME(...) DESCRIBE(time, __VA_ARGS__)
#define DESCRIBE_FIELD(...) DESCRIBE(field, __VA_ARGS__)
#define DESCRIBE_PAYLOAD(...) DESCRIBE(payload, __VA_ARGS__)
#define DESCRIBE_HIDDEN(...) DESCRIBE(hidden, __VA_ARGS__)

// A lambda called on the spot, so each kind fills its own list and yields it as a tuple.
#define DESCRIBE_KIND(KIND_FIELDS)                                                \
  [] {                                                                            \
    Py::List fields;                                                              \
    KIND_FIELDS(DESCRIBE_TIME, DESCRIBE_FIELD, DESCRIBE_PAYLOAD, DESCRIBE_HIDDEN) \
    return Py::Tuple(fields);                                                     \
  }()

}  // namespace

const char* kindNameOf(int kind) {
  // Indexed by distance from CAN_DataFrame, so the names must keep the order of the enum values.
  static const char* const names[] = {"CAN_DataFrame", "CAN_RemoteFrame", "CAN_ErrorFrame",
                                      "LIN_Frame"};
  if (kind < cMdfRecord_type_CAN_DataFrame || kind > cMdfRecord_type_LIN_Frame) return nullptr;
  return names[kind - cMdfRecord_type_CAN_DataFrame];
}

Py::Dict messageFieldTable() {
  Py::Dict table;
  table[kindNameOf(cMdfRecord_type_CAN_DataFrame)] = DESCRIBE_KIND(VELQUIN_CAN_DATA_FRAME_FIELDS);
  table[kindNameOf(cMdfRecord_type_CAN_RemoteFrame)] =
      DESCRIBE_KIND(VELQUIN_CAN_REMOTE_FRAME_FIELDS);
  table[kindNameOf(cMdfRecord_type_CAN_ErrorFrame)] = DESCRIBE_KIND(VELQUIN_CAN_ERROR_FRAME_FIELDS);
  table[kindNameOf(cMdfRecord_type_LIN_Frame)] = DESCRIBE_KIND(VELQUIN_LIN_FRAME_FIELDS);
  return table;
}
