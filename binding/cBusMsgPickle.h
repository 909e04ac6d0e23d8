#ifndef VELQUIN_BINDING_CBUSMSGPICKLE_H
#define VELQUIN_BINDING_CBUSMSGPICKLE_H

// The state a pickled message carries: the record's own fields (not the
// python-can view of them, which loses the logged DLC of remote frames and the
// direction of error frames) and the start time, as plain Python values, so
// that a pickle reads the same on any machine whatever the struct layout.

#include <cstdint>

#include "CXX/Objects.hxx"
#include "cBusMsgWrapper.h"

Py::Tuple pickleStateOf(const cBusMsgWrapper::Record& record, uint64_t startTimeNs);

// The record a state describes; TypeError or ValueError for a state that no
// message gave (wrong shape, unknown kind, payload longer than the record holds).
cBusMsg_s messageFromPickleState(const Py::Object& state, uint64_t* startTimeNs);

#endif
