#ifndef VELQUIN_BINDING_PYMDFERROR_H
#define VELQUIN_BINDING_PYMDFERROR_H

// velquin.MdfError: the RuntimeError a refused file raises. Its text stays
// the fixed message callers already match on; its `reason` attribute carries
// the core's reason (block, offset, cause), which also goes to the "velquin"
// logger once, at error level.

#include "CXX/Objects.hxx"

// Creates the exception class and publishes it in the module's namespace.
void registerMdfError(Py::Dict& moduleNamespace);

// Raises MdfError with the message and the reason the core left in this
// thread's slot (a generic one when the core left none).
[[noreturn]] void throwMdfError(const char* message);
// Raises MdfError with a reason found by the binding itself.
[[noreturn]] void throwMdfError(const char* message, const char* reason);

#endif
