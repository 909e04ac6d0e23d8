#include "velquin/cGenericFileCompressed.h"

#include <cstdint>

#include "cGenericFilePayload.h"
#include "velquin/cIO_crc32.h"
#include "velquin/cIO_heatshrink.h"
#include "velquin/cIO_scoped.h"
#include "velquin/cReason.h"
#include "velquin/cSerializer.h"
#include "velquin/zf_log.h"

namespace {

constexpr int64_t kFieldsOffset = 20;
constexpr int64_t kDataOffset = 28;
constexpr int64_t kFooterSize = 4;
constexpr uint64_t kCopyPiece = 4096;

// The header and the two fields in front of the compressed data.
struct cGenericFileCompressed {
  cGenericFileHeader header;
  uint32_t windowField;
  uint32_t lookaheadField;
};

bool headerAccepted(const cGenericFileHeader* header) {
  return header->kind == cGenericFile_kindCompressed && header->version == 1 &&
         header->optionFlag == header->crcFooterFlag && header->crcFooterFlag <= 1;
}

bool readFields(cIO_s* input, cGenericFileCompressed* compressed) {
  cIO_seek(input, kFieldsOffset, cIO_seekDirection_start);
  cSerializer serializer;
  cSerializer_ctor(&serializer, input);
  if (cSerializer_readU32_BE(&serializer, &compressed->lookaheadField) &&
      cSerializer_readU32_BE(&serializer, &compressed->windowField)) {
    return true;
  }
  return cReason_set(cReasonCode_malformed, "compressed container: the file ends in its fields");
}

// The window field holds the window size in bytes, 2^W.
int windowBits(uint32_t windowField) {
  if (windowField == 0) return 0;
  int bits = 0;
  while ((windowField & 1u) == 0) {
    windowField >>= 1;
    ++bits;
  }
  return bits;
}

// Every compressed byte passes the checksumming stream exactly once, on its
// way from the window over the data into the decoder.
class DecodingStack {
 public:
  DecodingStack(cIO_s* input, int64_t data_end, const cGenericFileCompressed& fields)
      : window_(cIO_scoped_ctor(input, kDataOffset, data_end)),
        checksum_(window_ ? cIO_crc32_ctor(window_) : nullptr),
        decoder_(checksum_ ? cIO_heatshrink_open(checksum_, windowBits(fields.windowField),
                                                 static_cast<int>(fields.lookaheadField & 0xFFu))
                           : nullptr) {
    if (window_) cIO_seek(window_, 0, cIO_seekDirection_start);
  }
  ~DecodingStack() {
    cIO_close(decoder_);
    cIO_close(checksum_);
    cIO_close(window_);
  }
  DecodingStack(const DecodingStack&) = delete;
  DecodingStack& operator=(const DecodingStack&) = delete;

  bool ready() const { return decoder_ != nullptr; }
  cIO_s* decoded() { return decoder_; }
  uint32_t crc() const { return cIO_crc32_getCRC(checksum_); }
  // How far into the container the decoder has read (it reads ahead a little).
  int64_t inputOffset() const { return kDataOffset + cIO_tell(window_); }

 private:
  cIO_s* window_;
  cIO_s* checksum_;
  cIO_s* decoder_;
};

// A failing read, a limit reached or a write that cannot be stored fails the
// whole copy: a payload cut short must not pass for the complete one. The
// limits are checked piece by piece, so a bomb stops within one piece of them.
bool copyAll(DecodingStack& stack, cIO_s* payload, cGenericFileUnpack* unpack) {
  uint8_t piece[kCopyPiece];
  for (;;) {
    const int64_t got = cIO_read(stack.decoded(), piece, sizeof piece);
    if (got == 0) return true;
    if (got < 0) return false;
    if (!cGenericFilePayload_append(unpack, payload, piece, static_cast<uint64_t>(got),
                                    "compressed", stack.inputOffset())) {
      return false;
    }
  }
}

bool footerMatches(cIO_s* input, uint32_t crc) {
  cSerializer serializer;
  uint32_t footer = 0;
  const bool found = cIO_seek(input, -kFooterSize, cIO_seekDirection_end) >= kDataOffset &&
                     cSerializer_ctor(&serializer, input) &&
                     cSerializer_readU32_BE(&serializer, &footer);
  if (!found) {
    ZF_LOGE("Expected to read out CRC from footer, but found none");
    return cReason_set(cReasonCode_checksum, "compressed container: no CRC footer");
  }
  if (footer != crc) {
    ZF_LOGE("Could not validate checksum, expected %08X but found %08X", footer, crc);
    return cReason_set(cReasonCode_checksum,
                       "compressed container: footer CRC %08X, payload CRC %08X", footer, crc);
  }
  return true;
}

bool decompressInto(cIO_s* input, const cGenericFileCompressed* compressed, cIO_s* payload,
                    cGenericFileUnpack* unpack) {
  const bool has_footer = compressed->header.crcFooterFlag == 1;
  int64_t data_end = 0;  // no end: the data runs to the end of the input
  if (has_footer) {
    const int64_t size = cIO_getSize(input);
    // Without room for a footer behind the fields, there is no footer to check.
    if (size < kDataOffset + kFooterSize) {
      ZF_LOGE("Expected to read out CRC from footer, but found none");
      return cReason_set(cReasonCode_checksum, "compressed container: no CRC footer");
    }
    data_end = size - kFooterSize;
  }
  uint32_t crc = 0;
  {
    DecodingStack stack(input, data_end, *compressed);
    if (!stack.ready() || !copyAll(stack, payload, unpack)) {
      return cReason_set(cReasonCode_decompress, "compressed container: data does not decode");
    }
    crc = stack.crc();
  }
  return !has_footer || footerMatches(input, crc);
}

}  // namespace

extern "C" cIO_s* cGenericFile_compressed_openWith(cIO_s* input, const cGenericFileHeader* header,
                                                   cGenericFileUnpack* unpack) {
  cReason_clear();
  if (!input || !header) return nullptr;
  if (!headerAccepted(header)) {
    return cReason_set(cReasonCode_container, "compressed container: version %u or flags not read",
                       static_cast<unsigned>(header->version)),
           nullptr;
  }
  cGenericFileCompressed compressed{*header, 0, 0};
  if (!readFields(input, &compressed)) return nullptr;
  return cGenericFilePayload_unpack(input, unpack,
                                    [&](cIO_s* payload, cGenericFileUnpack* counted) {
                                      return decompressInto(input, &compressed, payload, counted);
                                    });
}

extern "C" cIO_s* cGenericFile_compressed_open(cIO_s* input, const cGenericFileHeader* header) {
  return cGenericFile_compressed_openWith(input, header, nullptr);
}
