/*
 * Reads bit fields from records and scales them to physical values, using the shared inline
 * extraction.
 */
#include "velquin/cDecode.h"

#include "decode/bitExtract.h"

using velquin::decode::extract;
using velquin::decode::fieldFits;

extern "C" {

uint64_t cDecode_getRawBits(const uint8_t* data, uint64_t length, uint64_t startBit,
                            uint64_t bitCount, bool littleEndian) {
  return velquin::decode::rawBits(data, length, startBit, bitCount, littleEndian);
}

bool cDecode_decode(const uint8_t* data, uint64_t length, const cDecodeSignal_t* signal,
                    double* out) {
  if (data == nullptr || signal == nullptr || out == nullptr) return false;
  if (signal->bitLength == 0) return false;
  // extract relies on this check. The false result also tells a field that does not fit from a
  // true zero, which cDecode_getRawBits cannot.
  if (!fieldFits(length, signal->startBit, signal->bitLength)) return false;
  const uint64_t raw =
      extract(data, length, signal->startBit, signal->bitLength, signal->isLittleEndian != 0);
  *out = static_cast<double>(raw) * signal->factor + signal->offset;
  return true;
}

uint32_t cDecode_dbcBitPosition2Internal(uint32_t position, bool littleEndian) {
  // Flips the bit order within the byte: 12 becomes 11, and 11 becomes 12 again.
  return littleEndian ? position : position ^ 7u;
}

}  // extern "C"
