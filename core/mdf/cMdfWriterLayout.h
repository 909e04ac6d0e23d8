#ifndef VELQUIN_CORE_MDF_CMDFWRITERLAYOUT_H
#define VELQUIN_CORE_MDF_CMDFWRITERLAYOUT_H

/* The records the writer lays out: where each field of a message kind goes
 * in a record, and the channel tree that describes it to readers. */

#include <cstddef>
#include <cstdint>

#include "velquin/cMdfBlock.h"
#include "velquin/cMdfWriter.h"

namespace cMdfWriterLayout {

// Which column of the frames a field takes its value from.
enum class Column : uint8_t { bus, id, ide, dlc, dir, edl, brs, esi, dataLength, errorType };

struct Field {
  const char* name;  // behind "<Kind>."
  Column column;
  uint8_t byteOffset;  // 8 .. 15: every field lies in the word behind the time stamp
  uint8_t bitOffset;
  uint8_t bitCount;
};

struct Layout {
  const char* kindName;  // "CAN_DataFrame", ...
  cMdfWriterKind kind;
  bool lin;
  const Field* fields;
  size_t fieldCount;
  uint32_t payloadOffset;  // 0: no DataBytes
  uint32_t payloadBytes;
  uint32_t recordBytes;
  uint32_t maxPayload;  // the most a frame of the kind may carry
};

constexpr uint32_t kTimeBytes = 8;
constexpr uint32_t kClassicPayload = 8;
constexpr uint32_t kLongestPayload = 64;

/* The layout of a kind; CAN data frames of more than 8 bytes (`wide`) have
 * one of their own. Null for an unknown kind. */
const Layout* find(uint8_t kind, bool wide);

/* The data group of a bus channel's frames of the layout, its channel group
 * counting no records yet; empty when memory runs out. */
cMdfBlockRef buildDataGroup(const Layout& layout, uint8_t busChannel);

}  // namespace cMdfWriterLayout

#endif
