#ifndef VELQUIN_CORE_MDF_CMDFFOREIGNDATA_H
#define VELQUIN_CORE_MDF_CMDFFOREIGNDATA_H

/* Reasons for block headers that cannot be read. At offset 0 they say what
 * the input is instead of an MDF file, since that is what a user passed by
 * mistake (a gzip file, an archive, text). */

#include <cstddef>
#include <cstdint>

/* The stream ended after `got` of the header's bytes. */
void cMdf_refuseShortHeader(uint64_t offset, size_t got);
/* The bytes read do not start with a known block id. */
void cMdf_refuseUnknownId(uint64_t offset, const unsigned char* bytes, size_t size);

#endif
