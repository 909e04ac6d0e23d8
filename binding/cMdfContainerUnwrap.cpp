#include "cMdfContainerUnwrap.h"

// Containers are not recognised yet: every data source is read as a plain MDF
// stream.
SourceStream unwrapContainers(SourceStream source, const Py::Dict& /*passwords*/) { return source; }
