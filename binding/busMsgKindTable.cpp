#include "busMsgKindTable.h"

#include "velquin/cBusMsgKinds.h"

namespace {

Py::Object textOrNone(const char* text) {
  if (text == nullptr) return Py::None();
  return Py::String(text);
}

#define DESCRIBE(role, member, rule, Type, column, dtype, arrow, slot, attribute, read, decode) \
  fields.append(Py::TupleN(Py::String(column), Py::String(#role), Py::String(dtype),            \
                           Py::String(arrow), textOrNone(attribute)));

#define DESCRIBE_TIME(...) DESCRIBE(time, __VA_ARGS__)
#define DESCRIBE_FIELD(...) DESCRIBE(field, __VA_ARGS__)
#define DESCRIBE_PAYLOAD(...) DESCRIBE(payload, __VA_ARGS__)
#define DESCRIBE_HIDDEN(...) DESCRIBE(hidden, __VA_ARGS__)

#define DESCRIBE_KIND(KIND_FIELDS)                                                \
  [] {                                                                            \
    Py::List fields;                                                              \
    KIND_FIELDS(DESCRIBE_TIME, DESCRIBE_FIELD, DESCRIBE_PAYLOAD, DESCRIBE_HIDDEN) \
    return Py::Tuple(fields);                                                     \
  }()

}  // namespace

Py::Dict messageFieldTable() {
  Py::Dict table;
  table["CAN_DataFrame"] = DESCRIBE_KIND(VELQUIN_CAN_DATA_FRAME_FIELDS);
  table["CAN_RemoteFrame"] = DESCRIBE_KIND(VELQUIN_CAN_REMOTE_FRAME_FIELDS);
  table["CAN_ErrorFrame"] = DESCRIBE_KIND(VELQUIN_CAN_ERROR_FRAME_FIELDS);
  table["LIN_Frame"] = DESCRIBE_KIND(VELQUIN_LIN_FRAME_FIELDS);
  return table;
}
