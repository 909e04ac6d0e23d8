/*
 * Computes the common reflected CRC-32 a byte at a time from a 256-entry table.
 */
#include "velquin/crc32.h"

#include <array>

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

// Built at compile time, so no thread ever sees a half-built table.
constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t entry = i;
    for (int bit = 0; bit < 8; ++bit) {
      entry = (entry & 1u) ? (entry >> 1) ^ kReflectedPolynomial : entry >> 1;
    }
    table[i] = entry;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

extern "C" {

// Works on the raw register: a caller going byte by byte must start with 0xFFFFFFFF and invert the
// end result, as crc_32 does. The ASCII digits 123456789 then give 0xCBF43926.
uint32_t update_crc_32(uint32_t crc, uint8_t byte) {
  return (crc >> 8) ^ kTable[(crc ^ byte) & 0xFFu];
}

uint32_t crc_32(const unsigned char* data, uint64_t length) {
  if (!data || length == 0) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < length; ++i) crc = update_crc_32(crc, data[i]);
  return crc ^ 0xFFFFFFFFu;
}

}  // extern "C"
