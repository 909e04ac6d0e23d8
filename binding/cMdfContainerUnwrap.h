#ifndef VELQUIN_BINDING_CMDFCONTAINERUNWRAP_H
#define VELQUIN_BINDING_CMDFCONTAINERUNWRAP_H

// What the MdfFile construction hands the core's source (cMdfSource.h) for
// its containers, converted from Python: the limits, the password lookup,
// and the exception a refused source raises.

#include "CXX/Objects.hxx"
#include "velquin/cMdfSource.h"

// How far the source may unpack and where large payloads go, from the
// keyword-only arguments max_unpacked_size, max_unpack_ratio,
// spill_threshold and temp_dir (absent or None: the defaults).
cMdfSourceLimits sourceLimitsFrom(const Py::Dict& keywords);

// The password lookup: `passwordOf` is a callable from a container
// identifier to its password (a str), anything else meaning none. Called by
// the core, also without the interpreter lock, which it then takes; an error
// it raises is parked (pyDeferredError.h).
cMdfPasswordLookup passwordLookupOf(const Py::Object& passwordOf);

// The MdfError (or MemoryError) for the step that refused the source.
[[noreturn]] void raiseSourceFailure(const cMdfSourceFailure& failure);

#endif
