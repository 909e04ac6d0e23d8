#include "velquin/cMdfBlock_CN.h"

#include <cstddef>

#include "mdf/cMdfBlockKind.h"
#include "velquin/cMdfBlock_CG.h"
#include "velquin/cMdfRecordBytes.h"
#include "velquin/zf_log.h"

namespace {

// The values of a VLSD channel lie in a signal data block or in a VLSD
// channel group of the same data group (which checks that it holds them).
constexpr cMdfBlockKinds kValueKinds = cMdfBlockKinds_of(cMdfBlockType_SD) |
                                       cMdfBlockKinds_of(cMdfBlockType_CG) | cMdfBlockKinds_storage;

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

using K = cMdfBlock_CN_t;

bool deriveTypes(K* cn, cSerializer*, const cMdfBlockLinks&) {
  cn->channelType = channelTypeOf(cn->channelTypeRaw);
  cn->dataType = dataTypeOf(cn->dataTypeRaw);
  return true;
}

bool refuseLinkCount(K* cn, size_t linkCount) {
  ZF_LOGE("##CN at offset 0x%llx has %zu links for %u attachments",
          static_cast<unsigned long long>(cn->offset), linkCount, unsigned{cn->attachmentCount});
  return cMdfBlock_refuse(cn, cReasonCode_malformed, "%zu links for %zu attachments", linkCount,
                          size_t{cn->attachmentCount});
}

// What the channel's data link leads to, once that is loaded.
bool checkData(K* cn) {
  const cMdfBlock_CG_t* valueGroup = cMdfBlock_t_to_cMdfBlock_CG_t(cn->data.get());
  if (valueGroup && !cMdfBlock_CG_isVLSD(valueGroup)) {
    ZF_LOGE("##CN at offset 0x%llx takes its values from a channel group that is not VLSD",
            static_cast<unsigned long long>(cn->offset));
    return cMdfBlock_refuse(cn, cReasonCode_malformed,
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

// A channel array stands where the components would. A maximum-length
// channel names its size channel in its data link: this reader decodes
// neither, and a channel loaded from there would be saved outside its own
// chain, so that link is not followed. A VLSD channel group belongs to its
// data group's chain, which writes it with its place in the chain; a group
// that chain has not placed (one of another data group) is not linked.
constexpr cMdfLink<K> kLinks[] = {
    cMdfLink<K>::next(),
    cMdfLink<K>::chainOrSingle(&K::composition, cMdfBlockType_CN, &K::array, cMdfBlockType_CA),
    cMdfLink<K>::single(&K::name, cMdfBlockKinds_text),
    cMdfLink<K>::single(&K::source, cMdfBlockKinds_of(cMdfBlockType_SI)),
    cMdfLink<K>::single(&K::conversion, cMdfBlockKinds_of(cMdfBlockType_CC)),
    cMdfLink<K>::single(&K::data, kValueKinds)
        .exceptTo(cMdfBlockType_CN)
        .linkedWhenPlaced(cMdfBlockKinds_of(cMdfBlockType_CG)),
    cMdfLink<K>::single(&K::unit, cMdfBlockKinds_textOrMetadata),
    cMdfLink<K>::single(&K::comment, cMdfBlockKinds_textOrMetadata),
};
// Behind the eight links of every channel come its attachment references and,
// from MDF 4.1, the three links of its default X channel.
constexpr cMdfLinkRun<K> kRuns[] = {
    cMdfLinkRun<K>::referencesCounted(&K::attachmentCount, &K::attachments,
                                      cMdfBlockKinds_of(cMdfBlockType_AT)),
    cMdfLinkRun<K>::optionalReferenceTriple(&K::defaultX, cMdfBlockKinds_of(cMdfBlockType_DG),
                                            cMdfBlockKinds_of(cMdfBlockType_CG),
                                            cMdfBlockKinds_of(cMdfBlockType_CN)),
};
constexpr cMdfField<K> kFields[] = {
    &K::channelTypeRaw,   &K::syncType,          &K::dataTypeRaw,     &K::bitOffset,
    &K::byteOffset,       &K::bitCount,          &K::flags,           &K::invalidationBitPosition,
    &K::precision,        cMdfField<K>::pass(1), &K::attachmentCount, &K::valueRangeMin,
    &K::valueRangeMax,    &K::limitMin,          &K::limitMax,        &K::extendedLimitMin,
    &K::extendedLimitMax,
};
constexpr cMdfKind<K> kKind = [] {
  cMdfKind<K> kind =
      cMdfKind<K>{kLinks, std::size(kLinks), kFields, std::size(kFields)}.withRuns(kRuns);
  kind.afterFields = deriveTypes;
  kind.refuseLinkCount = refuseLinkCount;
  kind.afterLinks = checkData;
  return kind;
}();
constexpr cMdfBlock_vtable_t kTable = cMdfKindCode::table<K, kKind>();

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

const char* cMdfBlock_CN_dataTypeName(uint8_t fileDataType) {
  static const char* const names[] = {
      "unsigned integer, little endian",
      "unsigned integer, big endian",
      "signed integer, little endian",
      "signed integer, big endian",
      "float, little endian",
      "float, big endian",
      "string, ISO-8859-1",
      "string, UTF-8",
      "string, UTF-16 little endian",
      "string, UTF-16 big endian",
      "byte array",
      "MIME sample",
      "MIME stream",
      "CANopen date",
      "CANopen time",
      "complex, little endian",
      "complex, big endian",
  };
  constexpr size_t count = sizeof names / sizeof names[0];
  return fileDataType < count ? names[fileDataType] : "a type MDF 4 does not define";
}

}  // extern "C"
