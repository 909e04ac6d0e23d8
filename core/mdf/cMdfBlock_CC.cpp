#include "velquin/cMdfBlock_CC.h"

#include <cinttypes>

#include "mdf/cMdfBlock_refuse.h"
#include "velquin/cSerializer.h"

namespace {

enum Link { kName, kUnit, kComment, kInverse, kLinkCount };
const cMdfBlockKinds kLinkKinds[kLinkCount] = {cMdfBlockKinds_text, cMdfBlockKinds_textOrMetadata,
                                               cMdfBlockKinds_textOrMetadata,
                                               cMdfBlockKinds_of(cMdfBlockType_CC)};
enum : uint8_t { kTypeLinear = 1, kTypeValueToValue = 5 };
constexpr uint64_t kFixedLength = 80;  // header, four links and fields before the values
constexpr cMdfBlockKinds kReferenceKinds =
    cMdfBlockKinds_textOrMetadata | cMdfBlockKinds_of(cMdfBlockType_CC);

// The values grow only as they arrive, so a value count that the stream
// cannot back costs no memory.
bool readValues(cSerializer* s, uint16_t count, std::vector<double>* values) {
  for (uint16_t i = 0; i < count; ++i) {
    double value = 0;
    if (!cSerializer_readF64(s, &value)) return false;
    values->push_back(value);
  }
  return true;
}

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          bool) {
  auto* cc = static_cast<cMdfBlock_CC_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  if (!cMdfBlock_loadOwnLinksAtLeast(block, stream, header, kLinkCount, &links, &fields)) {
    return false;
  }
  cMdfBlockRef* const singles[] = {&cc->name, &cc->unit, &cc->comment, &cc->inverse};
  for (int link = kName; link < kLinkCount; ++link) {
    if (!cMdfBlock_followLink(cache, links[link], singles[link], kLinkKinds[link])) {
      return false;
    }
  }
  // A conversion whose result is a text keeps these for the save; decoding
  // leaves such values raw.
  cc->references.resize(links.size() - kLinkCount);
  for (size_t i = 0; i < cc->references.size(); ++i) {
    if (!cMdfBlock_followLink(cache, links[kLinkCount + i], &cc->references[i], kReferenceKinds)) {
      return false;
    }
  }
  if (cIO_seek(stream, fields, cIO_seekDirection_start) != fields) return false;
  cSerializer s;
  cSerializer_ctor(&s, stream);
  bool ok = cSerializer_readU8(&s, &cc->type);
  ok = ok && cSerializer_readU8(&s, &cc->precision);
  ok = ok && cSerializer_readU16(&s, &cc->flags);
  ok = ok && cSerializer_readU16(&s, &cc->referenceCount);
  ok = ok && cSerializer_readU16(&s, &cc->valueCount);
  ok = ok && cSerializer_readF64(&s, &cc->physicalRangeMin);
  ok = ok && cSerializer_readF64(&s, &cc->physicalRangeMax);
  // The values lie inside the block; a count reaching beyond it would read
  // the blocks behind it as values.
  const uint64_t needed = kFixedLength + 8 * (cc->references.size() + uint64_t{cc->valueCount});
  if (ok && cc->header.length < needed) {
    return cMdfBlock_refuse(block, cReasonCode_malformed,
                            "%u values do not fit in %" PRIu64 " bytes",
                            static_cast<unsigned>(cc->valueCount), cc->header.length);
  }
  return ok && readValues(&s, cc->valueCount, &cc->values);
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t*) {
  auto* cc = static_cast<cMdfBlock_CC_t*>(block);
  // A record whose values disagree with its count would write a block that
  // reads back shifted.
  if (cc->values.size() != cc->valueCount) return false;
  // Claims exactly what it writes, whatever length the file stated.
  block->header.linkCount = kLinkCount + cc->references.size();
  block->header.length = kFixedLength + 8 * (cc->references.size() + uint64_t{cc->valueCount});
  cMdfBlock_place(block, context, false);
  cMdfBlockLinks links(kLinkCount, 0);
  const cMdfBlockRef* const singles[] = {&cc->name, &cc->unit, &cc->comment, &cc->inverse};
  for (int link = kName; link < kLinkCount; ++link) {
    links[link] = cMdfBlock_saveLink(*singles[link], context);
  }
  for (const cMdfBlockRef& reference : cc->references) {
    links.push_back(cMdfBlock_saveLink(reference, context));
  }
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  cSerializer s;
  cSerializer_ctor(&s, context->stream);
  bool ok = cSerializer_writeU8(&s, &cc->type);
  ok = cSerializer_writeU8(&s, &cc->precision) && ok;
  ok = cSerializer_writeU16(&s, &cc->flags) && ok;
  ok = cSerializer_writeU16(&s, &cc->referenceCount) && ok;
  ok = cSerializer_writeU16(&s, &cc->valueCount) && ok;
  ok = cSerializer_writeF64(&s, &cc->physicalRangeMin) && ok;
  ok = cSerializer_writeF64(&s, &cc->physicalRangeMax) && ok;
  for (const double& value : cc->values) ok = cSerializer_writeF64(&s, &value) && ok;
  return ok;
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_CC_t>, nullptr};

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
