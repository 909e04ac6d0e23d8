/*
 * Keeps the fixed record layouts of CAN data, remote and error frames and of LIN frames, and
 * builds the MDF blocks that describe them to readers. A caller picks a layout by kind and width
 * with find and hands it to buildDataGroup, which makes a data group with one channel group, a
 * time master and a composed channel with a component per field. The helpers pass an ok flag
 * along; once one of them clears it, buildDataGroup gives back an empty reference.
 */
#include "mdf/cMdfWriterLayout.h"

#include <iterator>
#include <string>

#include "mdf/cMdfBlock_kinds.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_SI.h"
#include "velquin/cMdfBlock_TX.h"

namespace cMdfWriterLayout {
namespace {

using C = Column;

// The layout the reader decodes in whole pieces: the identifier and flags
// share bytes, the payload follows the data length.
constexpr Field kCanData[] = {
    {"BusChannel", C::bus, 8, 0, 8},
    {"ID", C::id, 9, 0, 29},
    {"IDE", C::ide, 12, 7, 1},
    {"DLC", C::dlc, 13, 0, 4},
    {"Dir", C::dir, 13, 4, 1},
    {"EDL", C::edl, 13, 5, 1},
    {"BRS", C::brs, 13, 6, 1},
    {"ESI", C::esi, 13, 7, 1},
    {"DataLength", C::dataLength, 14, 0, 8},
};
// Shared fields lie where a data frame has them. ID takes 29 bits from byte 9 and so ends at bit 4
// of byte 12, which leaves bit 7 of that byte to IDE. Bits 5 to 7 of byte 13, EDL, BRS and ESI in
// a data frame, belong to no field here.
constexpr Field kCanRemote[] = {
    {"BusChannel", C::bus, 8, 0, 8}, {"ID", C::id, 9, 0, 29},
    {"IDE", C::ide, 12, 7, 1},       {"DLC", C::dlc, 13, 0, 4},
    {"Dir", C::dir, 13, 4, 1},       {"DataLength", C::dataLength, 14, 0, 8},
};
constexpr Field kCanError[] = {
    {"BusChannel", C::bus, 8, 0, 8},
    {"ErrorType", C::errorType, 9, 0, 8},
};
// One column feeds two fields: the data length goes into the upper four bits of byte 10 and again
// into the whole of byte 11.
constexpr Field kLin[] = {
    {"BusChannel", C::bus, 8, 0, 8},
    {"ID", C::id, 9, 0, 8},
    {"Dir", C::dir, 10, 0, 1},
    {"ReceivedDataByteCount", C::dataLength, 10, 4, 4},
    {"DataLength", C::dataLength, 11, 0, 8},
};

// CAN data frames have two entries that differ only in payload room: records of 15 + 8 = 23 and 15
// + 64 = 79 bytes. A new entry must keep recordBytes in step with its fields and payload, as the
// composed channel's width is derived from it.
constexpr Layout kLayouts[] = {
    {"CAN_DataFrame", cMdfWriterKind_canData, false, kCanData, std::size(kCanData), 15,
     kClassicPayload, 15 + kClassicPayload, kLongestPayload},
    {"CAN_DataFrame", cMdfWriterKind_canData, false, kCanData, std::size(kCanData), 15,
     kLongestPayload, 15 + kLongestPayload, kLongestPayload},
    {"CAN_RemoteFrame", cMdfWriterKind_canRemote, false, kCanRemote, std::size(kCanRemote), 0, 0,
     15, 0},
    {"CAN_ErrorFrame", cMdfWriterKind_canError, false, kCanError, std::size(kCanError), 0, 0, 10,
     0},
    {"LIN_Frame", cMdfWriterKind_lin, true, kLin, std::size(kLin), 12, 8, 20, 8},
};

// MDF data and channel types as stored.
constexpr uint8_t kUintLE = 0, kFloatLE = 4, kByteArray = 10;
constexpr uint8_t kFixed = 0, kMaster = 2, kSyncTime = 1;
constexpr uint8_t kSourceBus = 2, kBusCan = 2, kBusLin = 3;
constexpr uint16_t kBusEvent = 0x2, kPlainBusEvent = 0x4;

template <class Kind>
Kind* make(cMdfBlockType_t type, cMdfBlockRef* holder) {
  *holder = cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_constructKind(type)));
  return static_cast<Kind*>(holder->get());
}

// Has no ok flag: a failure shows only as an empty reference.
cMdfBlockRef text(const std::string& value) {
  cMdfBlockRef holder;
  if (auto* tx = make<cMdfBlock_TX_t>(cMdfBlockType_TX, &holder)) tx->text = value;
  return holder;
}

// Filled by position, with the bit offset ahead of the byte offset, the reverse of their order in
// Field.
struct ChannelSpec {
  std::string name;
  uint8_t channelType, syncType, dataType, bitOffset;
  uint32_t byteOffset, bitCount;
};

cMdfBlockRef channel(const ChannelSpec& spec, bool* ok) {
  cMdfBlockRef holder;
  auto* cn = make<cMdfBlock_CN_t>(cMdfBlockType_CN, &holder);
  // The comma clears the flag and still returns the holder, which is empty here.
  if (!cn) return *ok = false, holder;
  // A channel whose name could not be made is still returned, but the cleared flag condemns the
  // tree.
  cn->name = text(spec.name);
  *ok = *ok && cn->name;
  cn->channelTypeRaw = spec.channelType;
  cn->syncType = spec.syncType;
  cn->dataTypeRaw = spec.dataType;
  cn->bitOffset = spec.bitOffset;
  cn->byteOffset = spec.byteOffset;
  cn->bitCount = spec.bitCount;
  return holder;
}

cMdfBlockRef source(const Layout& layout, uint8_t busChannel, bool* ok) {
  cMdfBlockRef holder;
  auto* si = make<cMdfBlock_SI_t>(cMdfBlockType_SI, &holder);
  if (!si) return *ok = false, holder;
  // LIN on bus channel 3 gives "LIN3"; to_string takes the uint8_t as a number, not as a
  // character.
  const std::string name = std::string(layout.lin ? "LIN" : "CAN") + std::to_string(busChannel);
  si->name = text(name);
  si->path = text(name);
  *ok = *ok && si->name && si->path;
  si->sourceTypeStored = kSourceBus;
  si->busTypeStored = layout.lin ? kBusLin : kBusCan;
  return holder;
}

// Covers all bytes behind the time stamp, so the wide CAN layout gives (79 - 8) * 8 = 568 bits.
// Components carry the full path, such as "CAN_DataFrame.ID", joined by the same '.' that the
// channel group states as its path separator.
cMdfBlockRef composedChannel(const Layout& layout, bool* ok) {
  const std::string kind = layout.kindName;
  cMdfBlockRef composed = channel(
      {kind, kFixed, 0, kByteArray, 0, kTimeBytes, (layout.recordBytes - kTimeBytes) * 8}, ok);
  if (!composed) return composed;
  auto* cn = static_cast<cMdfBlock_CN_t*>(composed.get());
  for (size_t i = 0; i < layout.fieldCount; ++i) {
    const Field& field = layout.fields[i];
    cn->composition.push_back(channel({kind + "." + field.name, kFixed, 0, kUintLE, field.bitOffset,
                                       field.byteOffset, field.bitCount},
                                      ok));
  }
  // Remote and error frames have offset 0 and get no DataBytes. It cannot clash with a real
  // offset, since the time stamp fills the first 8 bytes.
  if (layout.payloadOffset) {
    cn->composition.push_back(channel({kind + ".DataBytes", kFixed, 0, kByteArray, 0,
                                       layout.payloadOffset, layout.payloadBytes * 8},
                                      ok));
  }
  for (const cMdfBlockRef& member : cn->composition) *ok = *ok && member;
  return composed;
}

}  // namespace

const Layout* find(uint8_t kind, bool wide) {
  for (const Layout& layout : kLayouts) {
    if (layout.kind != kind) continue;
    // `wide` matters for CAN data only: false matches the entry with 8 payload bytes, true the one
    // with 64. Other kinds match on the kind alone.
    if (kind != cMdfWriterKind_canData || (layout.payloadBytes > kClassicPayload) == wide) {
      return &layout;
    }
  }
  return nullptr;
}

cMdfBlockRef buildDataGroup(const Layout& layout, uint8_t busChannel) {
  bool ok = true;
  cMdfBlockRef dgHolder, cgHolder;
  auto* dg = make<cMdfBlock_DG_t>(cMdfBlockType_DG, &dgHolder);
  auto* cg = make<cMdfBlock_CG_t>(cMdfBlockType_CG, &cgHolder);
  if (!dg || !cg) return {};
  dg->channelGroups.push_back(cgHolder);
  cg->channels.push_back(channel({"Timestamp", kMaster, kSyncTime, kFloatLE, 0, 0, 64}, &ok));
  // The channel was pushed even if it could not be made, so it is tested before its unit is set.
  if (cg->channels.back()) {
    static_cast<cMdfBlock_CN_t*>(cg->channels.back().get())->unit = text("s");
  }
  cg->channels.push_back(composedChannel(layout, &ok));
  cg->acquisitionSource = source(layout, busChannel, &ok);
  cg->acquisitionName = text(std::string(layout.lin ? "LIN" : "CAN") + std::to_string(busChannel));
  cg->flags = kBusEvent | kPlainBusEvent;
  cg->pathSeparator = '.';
  // Counts the whole record, time stamp included.
  cg->dataBytes = layout.recordBytes;
  for (const cMdfBlockRef& member : cg->channels) ok = ok && member;
  if (!ok || !cg->acquisitionSource || !cg->acquisitionName) return {};
  return dgHolder;
}

}  // namespace cMdfWriterLayout
