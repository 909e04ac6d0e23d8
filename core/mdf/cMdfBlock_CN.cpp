#include "velquin/cMdfBlock_CN.h"

#include <cstddef>
#include <cstring>
#include <utility>

#include "mdf/cMdfBlockKind.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfRecordBytes.h"
#include "velquin/zf_log.h"

namespace {

enum Link { kNext, kComposition, kName, kSource, kConversion, kData, kUnit, kComment, kLinkCount };
constexpr uint64_t kFixedLength = 160;  // with the eight links every channel has

// The values of a VLSD channel lie in a signal data block or in a VLSD
// channel group of the same data group (which checks that it holds them).
const cMdfBlockKinds kSingleKinds[] = {
    cMdfBlockKinds_text,
    cMdfBlockKinds_of(cMdfBlockType_SI),
    cMdfBlockKinds_of(cMdfBlockType_CC),
    cMdfBlockKinds_of(cMdfBlockType_SD) | cMdfBlockKinds_of(cMdfBlockType_CG) |
        cMdfBlockKinds_storage,
    cMdfBlockKinds_textOrMetadata,
    cMdfBlockKinds_textOrMetadata,
};

cMdfChannelType_t channelTypeOf(uint8_t fileType) {
  switch (fileType) {
    case 0:
      return cMdfChannelType_fixedLength;
    case 1:
      return cMdfChannelType_VLSD;
    case 2:
      return cMdfChannelType_master;
    case 6:
      return cMdfChannelType_virtualData;
    default:
      return cMdfChannelType_other;
  }
}

// Big-endian file types map to unsupported: the loggers this reader serves
// write Intel byte order only.
cMdfDataType_t dataTypeOf(uint8_t fileType) {
  switch (fileType) {
    case 0:
      return cMdfDataType_uintLE;
    case 4:
      return cMdfDataType_floatLE;
    case 10:
      return cMdfDataType_byteArray;
    default:
      return cMdfDataType_unsupported;
  }
}

// A maximum-length channel names its size channel in its data link. This
// reader decodes neither, and a channel loaded from there would be saved
// outside its own chain, so that link is not followed.
bool isChannelAt(cIO_s* stream, uint64_t offset) {
  char id[4];
  return offset != cMdfBlock_noLink && offset <= INT64_MAX &&
         cIO_seek(stream, static_cast<int64_t>(offset), cIO_seekDirection_start) ==
             static_cast<int64_t>(offset) &&
         cIO_read(stream, id, sizeof id) == sizeof id && memcmp(id, "##CN", sizeof id) == 0;
}

using K = cMdfBlock_CN_t;

constexpr cMdfField<K> kFields[] = {
    &K::channelTypeRaw,   &K::syncType,          &K::dataTypeRaw,     &K::bitOffset,
    &K::byteOffset,       &K::bitCount,          &K::flags,           &K::invalidationBitPosition,
    &K::precision,        cMdfField<K>::pass(1), &K::attachmentCount, &K::valueRangeMin,
    &K::valueRangeMax,    &K::limitMin,          &K::limitMax,        &K::extendedLimitMin,
    &K::extendedLimitMax,
};

bool readFields(cMdfBlock_CN_t* cn, cIO_s* stream) {
  cSerializer s;
  cSerializer_ctor(&s, stream);
  return cMdfKindCode::readFields(kFields, std::size(kFields), cn, &s);
}

// Behind the eight links of every channel come its attachment references and,
// from MDF 4.1, the three links of its default X channel.
bool loadExtraLinks(const cMdfBlockLinks& links, cMdfBlockCache* cache, cMdfBlock_CN_t* cn) {
  const size_t extra = links.size() - kLinkCount;
  const size_t attachments = cn->attachmentCount;
  if (attachments > extra || (extra - attachments != 0 && extra - attachments != 3)) {
    ZF_LOGE("Channel at offset %lu has %lu links for %lu attachments",
            static_cast<unsigned long>(cn->offset), static_cast<unsigned long>(links.size()),
            static_cast<unsigned long>(attachments));
    return cMdfBlock_refuse(cn, cReasonCode_malformed, "%zu links for %zu attachments",
                            links.size(), attachments);
  }
  cn->attachments.resize(attachments);
  for (size_t i = 0; i < attachments; ++i) {
    if (!cMdfBlock_loadReference(links[kLinkCount + i], cache, &cn->attachments[i],
                                 cMdfBlockKinds_of(cMdfBlockType_AT))) {
      return false;
    }
  }
  const cMdfBlockType_t defaultXKinds[] = {cMdfBlockType_DG, cMdfBlockType_CG, cMdfBlockType_CN};
  cn->defaultX.resize(extra - attachments);
  for (size_t i = 0; i < cn->defaultX.size(); ++i) {
    if (!cMdfBlock_loadReference(links[kLinkCount + attachments + i], cache, &cn->defaultX[i],
                                 cMdfBlockKinds_of(defaultXKinds[i]))) {
      return false;
    }
  }
  return true;
}

bool loadLinks(cMdfBlock_CN_t* cn, cIO_s* stream, cMdfBlockCache* cache, cMdfBlockLinks* links,
               bool inChain) {
  if (!cMdfBlock_checkNextLink(cn, (*links)[kNext], inChain)) return false;
  // A channel array stands where the components would: a single block.
  uint64_t array = cMdfBlock_noLink;
  if (cMdfBlock_isBlockAt(stream, (*links)[kComposition], cMdfBlockType_CA)) {
    std::swap(array, (*links)[kComposition]);
  }
  if (!cMdfBlock_followChain(cache, (*links)[kComposition], &cn->composition, cMdfBlockType_CN) ||
      !cMdfBlock_followLink(cache, array, &cn->array, cMdfBlockKinds_of(cMdfBlockType_CA))) {
    return false;
  }
  cMdfBlockRef* const singles[] = {&cn->name, &cn->source, &cn->conversion,
                                   &cn->data, &cn->unit,   &cn->comment};
  if (isChannelAt(stream, (*links)[kData])) (*links)[kData] = cMdfBlock_noLink;
  for (int link = kName; link < kLinkCount; ++link) {
    if (!cMdfBlock_followLink(cache, (*links)[link], singles[link - kName],
                              kSingleKinds[link - kName])) {
      return false;
    }
  }
  return loadExtraLinks(*links, cache, cn);
}

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache* cache, const cMdfBlockHeader* header,
          bool inChain) {
  auto* cn = static_cast<cMdfBlock_CN_t*>(block);
  cMdfBlockLinks links;
  int64_t fields = 0;
  // The fields come first: the attachment count says what the links behind
  // the eighth are.
  if (!cMdfBlock_loadOwnLinksAtLeast(block, stream, header, kLinkCount, &links, &fields) ||
      cIO_seek(stream, fields, cIO_seekDirection_start) != fields || !readFields(cn, stream) ||
      !loadLinks(cn, stream, cache, &links, inChain)) {
    return false;
  }
  cn->channelType = channelTypeOf(cn->channelTypeRaw);
  cn->dataType = dataTypeOf(cn->dataTypeRaw);
  return true;
}

// What the channel's data link leads to, once that is loaded.
bool checkData(cMdfBlock_t* block) {
  auto* cn = static_cast<cMdfBlock_CN_t*>(block);
  const cMdfBlock_CG_t* valueGroup = cMdfBlock_t_to_cMdfBlock_CG_t(cn->data.get());
  if (valueGroup && !cMdfBlock_CG_isVLSD(valueGroup)) {
    ZF_LOGE("Channel at offset %lu takes its values from a channel group that is not VLSD",
            static_cast<unsigned long>(block->offset));
    return cMdfBlock_refuse(block, cReasonCode_malformed,
                            "its values are in a group that is not VLSD");
  }
  // Saved as the plain block its bytes came from, a list or compressed block
  // of records would be written where signal data belongs.
  const cMdfBlock_t* data = cn->data.get();
  if (data && (cMdfBlockKinds_of(data->header.type) & cMdfBlockKinds_storage) &&
      cMdfRecordBytes_originalKind(data) != cMdfBlockType_SD) {
    return cMdfBlock_refuse(data, cReasonCode_malformed, "records where signal data belongs");
  }
  return true;
}

bool writeFields(const cMdfBlock_CN_t* cn, cIO_s* stream) {
  cSerializer s;
  cSerializer_ctor(&s, stream);
  return cMdfKindCode::writeFields(kFields, std::size(kFields), cn, &s);
}

// A VLSD channel group belongs to its data group's chain, which places it
// before any of its channels is written and writes it with its place in the
// chain. Written from here instead, it would lose that place; a group the
// chain has not placed (one of another data group) is not linked.
uint64_t dataLink(const cMdfBlockRef& data, cMdfBlockSaveContext* context) {
  if (!data || data->header.type != cMdfBlockType_CG) return cMdfBlock_saveLink(data, context);
  return cMdfBlock_isPlaced(data.get(), context) ? data->offset : 0;
}

void place(cMdfBlock_t* block, cMdfBlockSaveContext* context) {
  auto* cn = static_cast<cMdfBlock_CN_t*>(block);
  block->header.linkCount = kLinkCount + cn->attachments.size() + cn->defaultX.size();
  cn->attachmentCount = static_cast<uint16_t>(cn->attachments.size());
  cMdfBlock_placeSized(block, context, kFixedLength + 8 * (block->header.linkCount - kLinkCount));
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t* next) {
  auto* cn = static_cast<cMdfBlock_CN_t*>(block);
  cMdfBlock_placeOnce(block, context);
  cMdfBlockLinks links(kLinkCount, 0);
  links[kNext] = cMdfBlock_nextLink(next);
  links[kComposition] = cn->array ? cMdfBlock_saveLink(cn->array, context)
                                  : cMdfBlock_saveChain(cn->composition, context);
  const cMdfBlockRef* const singles[] = {&cn->name, &cn->source, &cn->conversion,
                                         &cn->data, &cn->unit,   &cn->comment};
  for (int link = kName; link < kLinkCount; ++link) {
    const cMdfBlockRef& child = *singles[link - kName];
    links[link] = link == kData ? dataLink(child, context) : cMdfBlock_saveLink(child, context);
  }
  for (cMdfBlockReference& attachment : cn->attachments) {
    links.push_back(cMdfBlock_referenceLink(&attachment, context));
  }
  for (cMdfBlockReference& axis : cn->defaultX) {
    links.push_back(cMdfBlock_referenceLink(&axis, context));
  }
  if (!cMdfBlock_writeHeaderAndLinks(block, context, links)) return false;
  const bool ok = writeFields(cn, context->stream);
  const uint64_t expected = block->offset + block->header.length;
  const int64_t actual = cIO_tell(context->stream);
  if (actual < 0 || static_cast<uint64_t>(actual) != expected) {
    ZF_LOGE("Error during save. Expected to be at %zu but stream is at %zu",
            static_cast<size_t>(expected), static_cast<size_t>(actual));
  }
  return ok;
}

const cMdfBlock_vtable_t kTable = {
    load, save, cMdfBlock_destroy<cMdfBlock_CN_t>, nullptr, place, checkData, true};

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(CN)

extern "C" {

cMdfBlock_t* cMdfBlock_CN_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_CN_t>(cMdfBlockType_CN, &kTable);
}

uint8_t cMdfBlock_CN_getBitOffset(const cMdfBlock_CN_t* channel) {
  return channel ? channel->bitOffset : 0;
}

uint32_t cMdfBlock_CN_getByteOffset(const cMdfBlock_CN_t* channel) {
  return channel ? channel->byteOffset : 0;
}

uint32_t cMdfBlock_CN_getBitLength(const cMdfBlock_CN_t* channel) {
  return channel ? channel->bitCount : 0;
}

cMdfDataType_t cMdfBlock_CN_getDataType(const cMdfBlock_CN_t* channel) {
  return channel ? channel->dataType : cMdfDataType_unsupported;
}

cMdfChannelType_t cMdfBlock_CN_getChannelType(const cMdfBlock_CN_t* channel) {
  return channel ? channel->channelType : cMdfChannelType_other;
}

}  // extern "C"
