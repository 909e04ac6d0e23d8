#ifndef VELQUIN_DECODE_BITEXTRACT_H
#define VELQUIN_DECODE_BITEXTRACT_H

// The bit extraction behind cDecode_getRawBits, inline so that the decoders,
// which run it for every field of every record, pay no call for it.

#include <cstdint>
#include <cstring>

namespace velquin {
namespace decode {

constexpr uint64_t kSingleLoadBits = 56;

// Eight bytes from byteIndex on, as they lie in memory; bytes beyond the
// record read as zero, so a field near the end of the record still takes the
// single-load path without touching memory that is not the record's.
inline void loadEight(const uint8_t* data, uint64_t length, uint64_t byteIndex, uint8_t out[8]) {
  if (length - byteIndex >= 8) {
    std::memcpy(out, data + byteIndex, 8);
  } else {
    std::memset(out, 0, 8);
    std::memcpy(out, data + byteIndex, length - byteIndex);
  }
}

inline uint64_t loadLittleEndian(const uint8_t* data, uint64_t length, uint64_t byteIndex) {
  uint8_t bytes[8];
  loadEight(data, length, byteIndex, bytes);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t value;
  std::memcpy(&value, bytes, 8);
  return value;
#else
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
#endif
}

inline uint64_t loadBigEndian(const uint8_t* data, uint64_t length, uint64_t byteIndex) {
  uint8_t bytes[8];
  loadEight(data, length, byteIndex, bytes);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
  uint64_t value;
  std::memcpy(&value, bytes, 8);
  return __builtin_bswap64(value);
#else
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
#endif
}

inline uint64_t lowBits(uint64_t value, uint64_t count) {
  return count >= 64 ? value : value & ((uint64_t{1} << count) - 1);
}

// count in 1..56: the field starts within its first byte and ends within the
// eight bytes loaded.
inline uint64_t littleEndianField(const uint8_t* data, uint64_t length, uint64_t start,
                                  uint64_t count) {
  return lowBits(loadLittleEndian(data, length, start / 8) >> (start % 8), count);
}

inline uint64_t bigEndianField(const uint8_t* data, uint64_t length, uint64_t start,
                               uint64_t count) {
  return (loadBigEndian(data, length, start / 8) << (start % 8)) >> (64 - count);
}

// The field fits in the record (checked by the caller) and count is 1..255.
// Wider fields keep their 64 least significant bits: in little-endian order
// those are the first 64 positions, in big-endian order the last 64.
#if defined(__GNUC__)
#define VELQUIN_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VELQUIN_ALWAYS_INLINE inline
#endif

inline uint64_t extract(const uint8_t* data, uint64_t length, uint64_t start, uint64_t count,
                        bool littleEndian) {
  if (littleEndian) {
    if (count <= kSingleLoadBits) return littleEndianField(data, length, start, count);
    // Byte-aligned wide fields (64-bit time stamps) still take one load.
    if (start % 8 == 0) return lowBits(loadLittleEndian(data, length, start / 8), count);
    const uint64_t kept = count < 64 ? count : 64;
    return littleEndianField(data, length, start, 32) |
           (littleEndianField(data, length, start + 32, kept - 32) << 32);
  }
  if (count <= kSingleLoadBits) return bigEndianField(data, length, start, count);
  const uint64_t kept = count < 64 ? count : 64;
  const uint64_t first = start + count - kept;
  return (bigEndianField(data, length, first, kept - 32) << 32) |
         bigEndianField(data, length, first + kept - 32, 32);
}

// Positions are 64-bit throughout so that a field anywhere in a large record
// is read from its own bytes.
inline bool fieldFits(uint64_t length, uint64_t startBit, uint64_t bitCount) {
  if (length >= (UINT64_MAX >> 3)) return true;  // no real record is that long
  const uint64_t available = length * 8;
  return bitCount <= available && startBit <= available - bitCount;
}

// cDecode_getRawBits: 0 when the field does not fit or its count is 0
// modulo 256.
VELQUIN_ALWAYS_INLINE uint64_t rawBits(const uint8_t* data, uint64_t length, uint64_t startBit,
                                       uint64_t bitCount, bool littleEndian) {
  if (data == nullptr || !fieldFits(length, startBit, bitCount)) return 0;
  const uint64_t count = bitCount & 0xFF;
  if (count == 0) return 0;
  // The common case of every record, kept free of calls.
  if (littleEndian && count <= kSingleLoadBits) {
    return littleEndianField(data, length, startBit, count);
  }
  return extract(data, length, startBit, count, littleEndian);
}

}  // namespace decode
}  // namespace velquin

#endif
