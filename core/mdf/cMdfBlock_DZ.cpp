#include "velquin/cMdfBlock_DZ.h"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mdf/cMdfStorage.h"
#include "velquin/cInflate.h"
#include "velquin/cMdfInflateLimits.h"
#include "velquin/cReason.h"
#include "velquin/cSerializer.h"

namespace {

// Has to match what readFields takes: 2 + 1 + 1 + 4 + 8 + 8 bytes.
constexpr uint64_t kFieldBytes = 24;

bool refuse(const cMdfBlock_t* block, const char* cause, cReasonCode code = cReasonCode_malformed) {
  return cReason_setBlock(code, "##DZ", block->offset, "%s", cause);
}

bool readFields(cMdfBlock_DZ_t* dz, cIO_s* stream) {
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  uint8_t reserved = 0;
  return cSerializer_readRaw(&serializer, dz->originalType, 2) &&
         cSerializer_readU8(&serializer, &dz->zipType) &&
         cSerializer_readU8(&serializer, &reserved) &&
         cSerializer_readU32(&serializer, &dz->zipParameter) &&
         cSerializer_readU64(&serializer, &dz->originalLength) &&
         cSerializer_readU64(&serializer, &dz->compressedLength);
}

bool writeFields(const cMdfBlock_DZ_t* dz, cIO_s* stream) {
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream);
  uint8_t zipType = dz->zipType;
  uint32_t zipParameter = dz->zipParameter;
  uint64_t originalLength = dz->originalLength;
  uint64_t compressedLength = dz->compressedLength;
  bool ok = cSerializer_writeCsview(&serializer, dz->originalType, 2);
  ok = cSerializer_writeU8(&serializer, &zipType) && ok;
  ok = cMdfBlock_writeReserved(&serializer, 1) && ok;
  ok = cSerializer_writeU32(&serializer, &zipParameter) && ok;
  ok = cSerializer_writeU64(&serializer, &originalLength) && ok;
  return cSerializer_writeU64(&serializer, &compressedLength) && ok;
}

bool load(cMdfBlock_t* block, cIO_s* stream, cMdfBlockCache*, const cMdfBlockHeader* header, bool) {
  auto* dz = static_cast<cMdfBlock_DZ_t*>(block);
  if (header->linkCount != 0) return refuse(block, "it states links, which it cannot have");
  block->header = *header;
  if (!readFields(dz, stream)) return refuse(block, "its fields are cut short");
  const int64_t start = cIO_tell(stream);
  if (start < 0) return false;
  dz->dataOffset = static_cast<uint64_t>(start);
  dz->source = stream;
  // A block of 1048 bytes has 1024 behind its header and 1000 behind its fields, so a
  // compressedLength of 1001 is refused.
  if (cMdfBlockHeader_getDataSize(header) - kFieldBytes < dz->compressedLength) {
    return refuse(block, "it states more compressed bytes than its length holds");
  }
  if (dz->zipType != cMdfBlock_DZ_zipDeflate && dz->zipType != cMdfBlock_DZ_zipTransposeDeflate) {
    return refuse(block, "its compression is neither deflate nor transposition + deflate",
                  cReasonCode_unsupported);
  }
  // untranspose divides by this count, so 0 has to be stopped here.
  if (dz->zipType == cMdfBlock_DZ_zipTransposeDeflate && dz->zipParameter == 0) {
    return refuse(block, "it is transposed in 0 columns");
  }
  if (std::memcmp(dz->originalType, "DT", 2) != 0 && std::memcmp(dz->originalType, "SD", 2) != 0) {
    return refuse(block, "it holds neither a ##DT nor a ##SD block", cReasonCode_unsupported);
  }
  return true;
}

bool save(cMdfBlock_t* block, cMdfBlockSaveContext* context, cMdfBlock_t*) {
  return cMdfStorage_saveAsPlain(block, context);
}

const cMdfBlock_vtable_t kTable = {load, save, cMdfBlock_destroy<cMdfBlock_DZ_t>, nullptr};

#if defined(__SSE2__)
constexpr uint64_t kTile = 16;

// The tile's steps spelled out per vector by a fold, so that the 16 vectors
// stay in registers without relying on the optimizer to unroll loops.
template <size_t... i>
inline void loadColumns(const char* in, uint64_t rows, __m128i* vector, std::index_sequence<i...>) {
  ((vector[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * rows))), ...);
}

template <size_t... i>
inline void interleave(const __m128i* vector, __m128i* next, std::index_sequence<i...>) {
  ((next[2 * i] = _mm_unpacklo_epi8(vector[i], vector[i + 8]),
    next[2 * i + 1] = _mm_unpackhi_epi8(vector[i], vector[i + 8])),
   ...);
}

template <size_t... i>
inline void storeRows(const __m128i* vector, char* out, uint64_t columns,
                      std::index_sequence<i...>) {
  (_mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * columns), vector[i]), ...);
}

// Rows r..r+15 of columns c..c+15. Four rounds that interleave vector i
// with vector i + 8 transpose a 16 x 16 byte matrix.
inline void untransposeTile(const char* in, uint64_t rows, char* out, uint64_t columns) {
  __m128i a[16], b[16];
  loadColumns(in, rows, a, std::make_index_sequence<16>());
  interleave(a, b, std::make_index_sequence<8>());
  interleave(b, a, std::make_index_sequence<8>());
  interleave(a, b, std::make_index_sequence<8>());
  interleave(b, a, std::make_index_sequence<8>());
  storeRows(a, out, columns, std::make_index_sequence<16>());
}

// Where the next tile starts after `at`, in a side of `length`: the last
// tile is moved back to end at the side's end, so a side that is no
// multiple of the tile rewrites a few bytes with the same values instead of
// falling back to a byte loop.
uint64_t nextTile(uint64_t at, uint64_t length) {
  if (at + kTile == length) return length;
  return at + 2 * kTile <= length ? at + kTile : length - kTile;
}
#endif

// The writer stored the records as a matrix read column by column: byte c
// of every record, then byte c + 1, ... Bytes behind the last whole row were
// left as they were. Where vectors serve, it works in bands of a tile's rows
// so that the band's output and the bytes taken from each column stay in
// cache.
void untranspose(const char* in, uint64_t size, uint64_t columns, char* out) {
  const uint64_t rows = size / columns;
  std::memcpy(out + rows * columns, in + rows * columns, size - rows * columns);
#if defined(__SSE2__)
  if (rows >= kTile && columns >= kTile) {
    for (uint64_t row = 0; row < rows; row = nextTile(row, rows)) {
      for (uint64_t column = 0; column < columns; column = nextTile(column, columns)) {
        untransposeTile(in + column * rows + row, rows, out + row * columns + column, columns);
      }
    }
    return;
  }
#endif
  for (uint64_t row = 0; row < rows; ++row) {
    for (uint64_t column = 0; column < columns; ++column) {
      out[row * columns + column] = in[column * rows + row];
    }
  }
}

}  // namespace

CMDFBLOCK_DEFINE_VIEWS(DZ)

bool cMdfBlock_DZ_saveCompressed(cMdfBlock_DZ_t* block, cMdfBlockSaveContext* context,
                                 const void* compressed) {
  if (!block || !context || (!compressed && block->compressedLength)) return false;
  cMdfBlock_placeSized(block, context,
                       cMdfBlockHeader_size + kFieldBytes + block->compressedLength);
  if (!cMdfBlock_writeHeaderAndLinks(block, context, cMdfBlockLinks())) return false;
  if (!writeFields(block, context->stream)) return false;
  return cIO_write(context->stream, compressed, block->compressedLength) ==
         static_cast<int64_t>(block->compressedLength);
}

extern "C" cMdfBlock_t* cMdfBlock_DZ_ctor(void) {
  return cMdfBlock_construct<cMdfBlock_DZ_t>(cMdfBlockType_DZ, &kTable);
}

bool cMdfBlock_DZ_inflate(const cMdfBlock_DZ_t* block, std::string* out, std::string* reason,
                          std::string* scratch) {
  if (!block || !out || !block->source) return false;
  if (block->originalLength > cMdf_getInflateLimits().blockBytes) {
    if (reason) *reason = "its stated length is above the inflate limit of one block";
    return false;
  }
  const uint64_t start = block->dataOffset;
  if (start > static_cast<uint64_t>(INT64_MAX) ||
      cIO_seek(block->source, static_cast<int64_t>(start), cIO_seekDirection_start) !=
          static_cast<int64_t>(start)) {
    if (reason) *reason = "its data cannot be reached";
    return false;
  }
  const bool transposed = block->zipType == cMdfBlock_DZ_zipTransposeDeflate;
  std::string ownScratch;
  std::string* inflated = transposed ? (scratch ? scratch : &ownScratch) : out;
  if (!cInflate_exact(block->source, block->compressedLength, block->originalLength, inflated,
                      reason)) {
    return false;
  }
  if (!transposed) return true;
  const uint64_t columns = block->zipParameter;
  if (inflated->size() / columns < 2 || columns < 2) {
    out->swap(*inflated);
    return true;
  }
  try {
    out->resize(inflated->size());
  } catch (const std::exception&) {
    if (reason) *reason = "memory ran out while un-transposing it";
    return false;
  }
  untranspose(inflated->data(), inflated->size(), columns, &(*out)[0]);
  return true;
}
