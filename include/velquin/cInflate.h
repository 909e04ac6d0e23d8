#ifndef VELQUIN_CINFLATE_H
#define VELQUIN_CINFLATE_H

/* Inflating zlib-format (RFC 1950) data read from a stream, for readers of
 * untrusted files: the caller states how many bytes must come out, and
 * anything else is a refusal with a reason. */

#include <stdint.h>

#include "velquin/cIO.h"

#ifdef __cplusplus
#include <string>

/* Reads compressedLength bytes from the source's position and inflates them
 * into out (replacing its content). True when the stream inflates to exactly
 * expectedLength bytes. Storage grows only as output arrives, so a stated
 * length far above what the data holds costs nothing; inflation stops one
 * byte past expectedLength, so a bomb costs no more than the length stated. */
bool cInflate_exact(cIO_s* source, uint64_t compressedLength, uint64_t expectedLength,
                    std::string* out, std::string* reason);
#endif

#endif
