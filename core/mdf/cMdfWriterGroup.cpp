/*
 * Turns a group layout supplied by the caller into a tree of linked MDF blocks: a data group with
 * one channel group, which holds a time master and a byte-array channel made up of the layout's
 * components. Builder makes the pieces and gathers failures in one flag, so the build runs
 * straight through and reads the flag once at the end. The result is either the whole tree or an
 * empty reference.
 */
#include "mdf/cMdfWriterGroup.h"

#include <string>

#include "mdf/cMdfBlock_kinds.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfBlock_CN.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBlock_SI.h"
#include "velquin/cMdfBlock_TX.h"

namespace {

constexpr uint32_t kTimeBytes = 8;
// MDF data and channel types as stored.
constexpr uint8_t kFloatLE = 4, kByteArray = 10;
constexpr uint8_t kFixed = 0, kMaster = 2, kSyncTime = 1;
constexpr uint8_t kSourceBus = 2, kBusCan = 2, kBusLin = 3;
constexpr uint16_t kBusEvent = 0x2, kPlainBusEvent = 0x4;

// The cast is unchecked, so Kind must be the block type that `type` names. The pointer returned is
// only borrowed from *holder.
template <class Kind>
Kind* make(cMdfBlockType_t type, cMdfBlockRef* holder) {
  *holder = cMdfBlockRef::adopt(carc_cMdfBlock_from_ptr(cMdfBlock_constructKind(type)));
  return static_cast<Kind*>(holder->get());
}

// Any block that could not be made clears *ok.
class Builder {
 public:
  bool ok = true;

  cMdfBlockRef text(const std::string& value) {
    cMdfBlockRef holder;
    if (auto* tx = make<cMdfBlock_TX_t>(cMdfBlockType_TX, &holder)) tx->text = value;
    ok = ok && holder;
    return holder;
  }

  // Byte offsets count from the start of the record, time stamp included.
  cMdfBlockRef channel(const std::string& name, uint8_t channelType, uint8_t syncType,
                       uint8_t dataType, uint32_t byteOffset, uint8_t bitOffset,
                       uint32_t bitCount) {
    cMdfBlockRef holder;
    auto* cn = make<cMdfBlock_CN_t>(cMdfBlockType_CN, &holder);
    ok = ok && cn;
    if (!cn) return holder;
    cn->name = text(name);
    cn->channelTypeRaw = channelType;
    cn->syncType = syncType;
    cn->dataTypeRaw = dataType;
    cn->bitOffset = bitOffset;
    cn->byteOffset = byteOffset;
    cn->bitCount = bitCount;
    return holder;
  }

  cMdfBlockRef source(const cMdfWriterGroupLayout& layout) {
    cMdfBlockRef holder;
    auto* si = make<cMdfBlock_SI_t>(cMdfBlockType_SI, &holder);
    ok = ok && si;
    if (!si) return holder;
    si->name = text(layout.sourceName);
    si->path = text(layout.sourceName);
    si->sourceTypeStored = kSourceBus;
    si->busTypeStored = layout.lin ? kBusLin : kBusCan;
    return holder;
  }

  cMdfBlockRef composed(const cMdfWriterGroupLayout& layout) {
    // Spans everything behind the time stamp: a record of 23 bytes gives (23 - 8) * 8 = 120 bits.
    cMdfBlockRef holder = channel(layout.kindName, kFixed, 0, kByteArray, kTimeBytes, 0,
                                  (layout.recordBytes - kTimeBytes) * 8);
    if (!holder) return holder;
    auto* cn = static_cast<cMdfBlock_CN_t*>(holder.get());
    for (size_t i = 0; i < layout.componentCount; ++i) {
      const cMdfWriterChannel& part = layout.components[i];
      // A component that could not be made goes in as an empty reference; channel() has cleared ok
      // by then, so the tree is dropped later.
      cn->composition.push_back(channel(part.name, kFixed, 0, part.dataType, part.byteOffset,
                                        part.bitOffset, part.bitCount));
    }
    return holder;
  }
};

}  // namespace

cMdfBlockRef cMdfWriterGroup_build(const cMdfWriterGroupLayout& layout) {
  // A record of just 8 bytes would leave the composed channel no bits.
  if (layout.recordBytes <= kTimeBytes) return {};
  Builder build;
  cMdfBlockRef dgHolder, cgHolder;
  auto* dg = make<cMdfBlock_DG_t>(cMdfBlockType_DG, &dgHolder);
  auto* cg = make<cMdfBlock_CG_t>(cMdfBlockType_CG, &cgHolder);
  // These two are made outside the Builder, so its flag does not cover them, and both are
  // dereferenced next.
  if (!dg || !cg) return {};
  dg->channelGroups.push_back(cgHolder);
  cMdfBlockRef time = build.channel("Timestamp", kMaster, kSyncTime, kFloatLE, 0, 0, 64);
  if (time) static_cast<cMdfBlock_CN_t*>(time.get())->unit = build.text("s");
  cg->channels.push_back(time);
  cg->channels.push_back(build.composed(layout));
  cg->acquisitionSource = build.source(layout);
  cg->acquisitionName = build.text(layout.sourceName);
  cg->flags = kBusEvent | kPlainBusEvent;
  cg->pathSeparator = '.';
  cg->dataBytes = layout.recordBytes;
  // Returning empty lets go of the partly built tree through the holders.
  if (!build.ok) return {};
  return dgHolder;
}
