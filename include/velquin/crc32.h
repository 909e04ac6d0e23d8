#ifndef VELQUIN_CRC32_H
#define VELQUIN_CRC32_H

/* The reflected CRC-32 of ISO-HDLC (as zlib computes it). */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The complete CRC-32 of the bytes; 0 for a null pointer or no bytes. */
uint32_t crc_32(const unsigned char* data, uint64_t length);

/* One table step on a running register: no initial value, no final inversion. */
uint32_t update_crc_32(uint32_t crc, uint8_t byte);

#ifdef __cplusplus
}
#endif

#endif
