#include "velquin/cBusFrameTime.h"

#include "velquin/cMdfRecord_type.h"

namespace {

// Start of frame, identifier fields, control bits and DLC: up to the payload.
constexpr uint32_t classicHeaderBits(bool extended) { return extended ? 39 : 19; }
constexpr uint32_t classicCrcBits = 15;
// CRC delimiter, acknowledge slot and delimiter, end of frame, intermission.
constexpr uint32_t classicTrailerBits = 1 + 2 + 7 + 3;
// Acknowledge slot and delimiter, end of frame, intermission.
constexpr uint32_t fdTrailerBits = 2 + 7 + 3;
// Start of frame to the bit-rate switch.
constexpr uint32_t fdArbitrationBits(bool extended) { return extended ? 36 : 17; }
// Error state indicator and DLC.
constexpr uint32_t fdControlBits = 5;
constexpr uint32_t fdStuffCountBits = 4;
constexpr uint32_t errorFrameBits = 6 + 8 + 3;
// Break, break delimiter, sync byte and protected identifier.
constexpr uint32_t linHeaderBits = 13 + 1 + 10 + 10;
constexpr uint32_t linByteBits = 10;

constexpr uint32_t worstStuffBits(uint32_t stuffedBits) {
  return stuffedBits == 0 ? 0 : (stuffedBits - 1) / 4;
}

double secondsAt(double bits, double rate) { return rate > 0 ? bits / rate : 0.0; }

double fdSeconds(bool extended, bool bitRateSwitch, uint32_t payloadBytes,
                 const cBusBitRates& rates) {
  const uint32_t arbitration = fdArbitrationBits(extended);
  const uint32_t stuffed = arbitration + fdControlBits + 8 * payloadBytes;
  const uint32_t arbitrationStuff = worstStuffBits(arbitration);
  const uint32_t dataStuff = worstStuffBits(stuffed) - arbitrationStuff;
  const uint32_t crc = payloadBytes <= 16 ? 17 : 21;
  // A fixed stuff bit in front of the stuff count and after every four bits.
  const uint32_t fixedStuff = 1 + (fdStuffCountBits + crc - 1) / 4;
  const uint32_t dataPhase =
      fdControlBits + 8 * payloadBytes + dataStuff + fdStuffCountBits + crc + fixedStuff + 1;
  const double dataRate = bitRateSwitch ? rates.data : rates.arbitration;
  if (rates.arbitration <= 0 || dataRate <= 0) return 0.0;
  return secondsAt(arbitration + arbitrationStuff + fdTrailerBits, rates.arbitration) +
         secondsAt(dataPhase, dataRate);
}

}  // namespace

extern "C" {

cBusBitRates cBusBitRates_default(void) { return cBusBitRates{500000.0, 2000000.0, 19200.0}; }

uint32_t cBusFrameTime_classicBits(bool extended, uint32_t payloadBytes) {
  const uint32_t stuffed = classicHeaderBits(extended) + 8 * payloadBytes + classicCrcBits;
  return stuffed + worstStuffBits(stuffed) + classicTrailerBits;
}

double cBusFrameTime_seconds(int kind, bool extended, bool fd, bool bitRateSwitch,
                             uint32_t payloadBytes, const cBusBitRates* rates) {
  if (!rates) return 0.0;
  switch (kind) {
    case cMdfRecord_type_CAN_DataFrame:
      if (fd) return fdSeconds(extended, bitRateSwitch, payloadBytes, *rates);
      return secondsAt(cBusFrameTime_classicBits(extended, payloadBytes), rates->arbitration);
    case cMdfRecord_type_CAN_RemoteFrame:
      return secondsAt(cBusFrameTime_classicBits(extended, 0), rates->arbitration);
    case cMdfRecord_type_CAN_ErrorFrame:
      return secondsAt(errorFrameBits, rates->arbitration);
    case cMdfRecord_type_LIN_Frame:
      return secondsAt(linHeaderBits + linByteBits * (payloadBytes + 1), rates->lin);
    default:
      return 0.0;
  }
}

}  // extern "C"
