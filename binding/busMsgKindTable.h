#ifndef VELQUIN_BINDING_BUSMSGKINDTABLE_H
#define VELQUIN_BINDING_BUSMSGKINDTABLE_H

// The field table of each message kind (cBusMsgKinds.h) as Python sees it:
// velquin.velquin.MESSAGE_FIELDS, a dict from the kind's name to one tuple
// (column, role, dtype, arrow format, python-can attribute or None) per field,
// in column order. What Python code reads instead of listing columns again.

#include "CXX/Objects.hxx"

Py::Dict messageFieldTable();

// The name velquin.MessageTypes gives a kind (a cMdfRecord_type, from
// CAN_DataFrame to LIN_Frame); null for any other record type.
const char* kindNameOf(int kind);

#endif
