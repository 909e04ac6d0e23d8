#ifndef VELQUIN_CINFLATE_H
#define VELQUIN_CINFLATE_H

/* Inflating zlib-format (RFC 1950) data read from a stream, for readers of
 * untrusted files: the caller states how many bytes must come out, and
 * anything else is a refusal with a reason. */

#include <stdint.h>

#include "velquin/cIO.h"

#ifdef __cplusplus
#include <string>

/* How an inflation failed, for callers that word each their own way. */
enum class cInflateFailure {
  none,
  cutShort,     // the source ends before the compressed length
  notDeflate,   // the bytes are no valid zlib stream
  otherLength,  // they inflate (or can only inflate) to another length than expected
  memory        // the output could not be allocated
};

/* Reads compressedLength bytes from the source's position (in place when the
 * stream lends them) and inflates them into out (replacing its content) in
 * one call. True when the stream inflates to exactly expectedLength bytes.
 * The caller checks expectedLength against its limits: the output takes that
 * much at once, unless deflate could not inflate the compressed length to it
 * (a refusal before any output storage); inflation stops one byte past
 * expectedLength, so a bomb costs no more than the length stated. */
bool cInflate_exact(cIO_s* source, uint64_t compressedLength, uint64_t expectedLength,
                    std::string* out, std::string* reason, cInflateFailure* failure = nullptr);
#endif

#endif
