#ifndef VELQUIN_CDECODE_H
#define VELQUIN_CDECODE_H

/* Cutting a run of bits out of a record. Positions count from the first byte
 * of the record (behind its record id) as byte * 8 + bit. Little-endian
 * (Intel) order numbers the bits of each byte from its least significant bit
 * and makes the first position the least significant bit of the result;
 * big-endian (Motorola) order numbers them from the most significant bit and
 * makes the first position the most significant bit of the result. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cDecodeSignal_t {
  int32_t isLittleEndian; /* nonzero: little-endian order */
  uint16_t startBit;      /* in the numbering of the selected order */
  uint8_t bitLength;
  double factor;
  double offset;
} cDecodeSignal_t;

/* The field's raw value, or 0 when it needs more than length bytes or its
 * bit count is 0 modulo 256. Counts above 64 keep the 64 least significant
 * bits of the field. Never reads outside data[0, length). */
uint64_t cDecode_getRawBits(const uint8_t* data, uint64_t length, uint64_t startBit,
                            uint64_t bitCount, bool littleEndian);

/* Stores raw * factor + offset; false (out untouched) when the field does
 * not fit or is empty. */
bool cDecode_decode(const uint8_t* data, uint64_t length, const cDecodeSignal_t* signal,
                    double* out);

/* A CAN database numbers bits from the least significant bit of each byte in
 * both orders; big-endian start bits are mirrored within their byte. */
uint32_t cDecode_dbcBitPosition2Internal(uint32_t position, bool littleEndian);

#ifdef __cplusplus
}
#endif

#endif
