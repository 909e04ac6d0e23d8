#ifndef VELQUIN_TESTS_MDF_BLOCK_BYTES_H
#define VELQUIN_TESTS_MDF_BLOCK_BYTES_H

// Hand-made MDF 4 blocks for tests that need a block the fixture writer would
// never produce (a wrong link count, a forbidden link) or a single block alone.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "stream_helpers.h"
#include "velquin/cMdfBlock.h"

namespace test_blocks {

// The bytes as zlib stores them in a compressed data block.
inline std::string deflated(const std::string& bytes) {
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(bytes.data()),
           bytes.size());
  out.resize(size);
  return out;
}

// Little-endian byte builder for one block: header, links, then fields.
class BlockBytes {
 public:
  // The length is patched by finish() unless given explicitly.
  BlockBytes(const char* id, std::initializer_list<uint64_t> links) {
    bytes_.append(id, 4);
    put(uint32_t{0});
    put(uint64_t{0});
    put(static_cast<uint64_t>(links.size()));
    for (uint64_t link : links) put(link);
  }
  BlockBytes& u8(uint8_t v) { return put(v); }
  BlockBytes& u16(uint16_t v) { return put(v); }
  BlockBytes& u32(uint32_t v) { return put(v); }
  BlockBytes& u64(uint64_t v) { return put(v); }
  BlockBytes& f64(double v) { return put(v); }
  BlockBytes& zeros(size_t n) {
    bytes_.append(n, '\0');
    return *this;
  }
  BlockBytes& raw(const std::string& data) {
    bytes_ += data;
    return *this;
  }
  // Fixes the header's length (the real size unless a stated one is given)
  // and, when asked, its link count.
  std::string finish(uint64_t statedLength = 0, int64_t statedLinks = -1) const {
    std::string out = bytes_;
    const uint64_t length = statedLength ? statedLength : out.size();
    std::memcpy(&out[8], &length, 8);
    if (statedLinks >= 0) {
      const uint64_t links = static_cast<uint64_t>(statedLinks);
      std::memcpy(&out[16], &links, 8);
    }
    return out;
  }

 private:
  template <typename T>
  BlockBytes& put(T v) {
    char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    bytes_.append(raw, sizeof(T));
    return *this;
  }
  std::string bytes_;
};

// A sparse file image: blocks placed at chosen offsets, gaps zero-filled.
class FileImage {
 public:
  FileImage& at(uint64_t offset, const std::string& block) {
    if (bytes_.size() < offset + block.size()) bytes_.resize(offset + block.size(), '\0');
    bytes_.replace(offset, block.size(), block);
    return *this;
  }
  std::vector<unsigned char> bytes() const { return {bytes_.begin(), bytes_.end()}; }

 private:
  std::string bytes_;
};

// A block loaded on its own from an image, with the stream it borrows.
struct LoadedBlock {
  test_streams::StreamPtr stream;
  cMdfBlockRef block;
};

inline LoadedBlock loadBlock(const std::vector<unsigned char>& image, uint64_t offset) {
  LoadedBlock loaded{test_streams::memoryWith(image), {}};
  cMdfBlockCache cache;
  loaded.block = cMdfBlockRef::adopt(cMdfBlock_loadAtSingle(loaded.stream.get(), offset, &cache));
  // References are checked once everything is loaded, as for a whole tree.
  if (loaded.block && !cMdfBlock_resolveReferences(&cache)) loaded.block.reset();
  return loaded;
}

}  // namespace test_blocks

#endif
