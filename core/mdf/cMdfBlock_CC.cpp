#include "velquin/cMdfBlock_CC.h"

#include <cinttypes>

#include "mdf/cMdfBlockKind.h"

namespace {

using K = cMdfBlock_CC_t;

enum : uint8_t { kTypeLinear = 1, kTypeValueToValue = 5 };
constexpr uint64_t kFixedLength = 80;  // header, four links and fields before the values
constexpr uint64_t kFixedLinks = 4;
constexpr cMdfBlockKinds kReferenceKinds =
    cMdfBlockKinds_textOrMetadata | cMdfBlockKinds_of(cMdfBlockType_CC);

uint64_t lengthOf(K* cc) {
  return kFixedLength + 8 * (cc->references.size() + uint64_t{cc->valueCount});
}

// The values lie inside the block; a count reaching beyond it would read the
// blocks behind it as values. They grow only as they arrive, so a value
// count that the stream cannot back costs no memory.
bool readValues(K* cc, cSerializer* s, const cMdfBlockLinks& links) {
  const uint64_t needed =
      kFixedLength + 8 * (links.size() - kFixedLinks + uint64_t{cc->valueCount});
  if (cc->header.length < needed) {
    return cMdfBlock_refuse(cc, cReasonCode_malformed, "%u values do not fit in %" PRIu64 " bytes",
                            static_cast<unsigned>(cc->valueCount), cc->header.length);
  }
  for (uint16_t i = 0; i < cc->valueCount; ++i) {
    double value = 0;
    if (!cSerializer_readF64(s, &value)) return false;
    cc->values.push_back(value);
  }
  return true;
}

// A record whose values disagree with its count would write a block that
// reads back shifted.
bool writeValues(K* cc, cSerializer* s) {
  if (cc->values.size() != cc->valueCount) return false;
  bool ok = true;
  for (const double& value : cc->values) ok = cSerializer_writeF64(s, &value) && ok;
  return ok;
}

constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::single(&K::name, cMdfBlockKinds_text),
    cMdfLink<K>::single(&K::unit, cMdfBlockKinds_textOrMetadata),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
    cMdfLink<K>::single(&K::inverse, cMdfBlockKinds_of(cMdfBlockType_CC)),
};
// A conversion whose result is a text keeps these for the save; decoding
// leaves such values raw.
constexpr cMdfLinkRun<K> kRuns[] = {
    cMdfLinkRun<K>::remainingBlocks(&K::references, kReferenceKinds),
};
constexpr cMdfField<K> kFields[] = {
    &K::type,
    &K::precision,
    &K::flags,
    &K::referenceCount,
    &K::valueCount,
    &K::physicalRangeMin,
    &K::physicalRangeMax,
};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind =
      cMdfKind<K>{kLinks, std::size(kLinks), kFields, std::size(kFields)}.withRuns(kRuns);
  kind.afterFields = readValues;
  kind.length = lengthOf;
  kind.saveTail = writeValues;
  return kind;
}();
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

cMdfConversionRule linearRule(const cMdfBlock_CC_t* block) {
  // Parameters the block does not supply leave the value unchanged.
  double offset = 0.0;
  double factor = 1.0;
  cMdfBlock_CC_getParameter(block, 0, &offset);
  cMdfBlock_CC_getParameter(block, 1, &factor);
  return cMdfConversionRule_linear(factor, offset);
}

cMdfConversionRule valueToValueRule(const cMdfBlock_CC_t* block) {
  try {
    cMdfConversionRule_valueTable table;
    for (uint64_t k = 0; 2 * k + 1 < block->values.size(); ++k) {
      // emplace keeps the first physical value of a repeated key.
      table.emplace(block->values[2 * k], block->values[2 * k + 1]);
    }
    return cMdfConversionRule_lookupTable(table);
  } catch (...) {
    return cMdfConversionRule_lookupTable({});
  }
}

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(CC)

extern "C" {

cMdfBlock_t* cMdfBlock_CC_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_CC_t>(cMdfBlockType_CC, &kTable);
}

bool cMdfBlock_CC_getParameter(const cMdfBlock_CC_t* block, uint64_t index, double* out) {
  if (!block || !out || index >= block->valueCount || index >= block->values.size()) return false;
  *out = block->values[index];
  return true;
}

cMdfConversionRule cMdfBlock_CC_toConversionRule(const cMdfBlock_CC_t* block) {
  if (!block) return cMdfConversionRule_default();
  switch (block->type) {
    case kTypeLinear:
      return linearRule(block);
    case kTypeValueToValue:
      return valueToValueRule(block);
    default:
      return cMdfConversionRule_default();
  }
}

}  // extern "C"
