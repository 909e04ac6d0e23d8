// The header-comment metadata: arbitrary XML as the ##MD comment of an
// otherwise minimal file, opened with cMdf_open and read with
// cMdf_getMetaData. Input: the comment text.
//
// Invariants: every key ends with its record's name (the element stands in
// its path by its name) and no value begins with a blank.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfMetaData.h"

namespace {

constexpr size_t kHeaderOffset = 64;
constexpr size_t kCommentOffset = 168;

void putU64(std::vector<uint8_t>* image, size_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) (*image)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void putBlockHeader(std::vector<uint8_t>* image, size_t offset, const char* id, uint64_t length,
                    uint64_t links) {
  std::memcpy(image->data() + offset, id, 4);
  putU64(image, offset + 8, length);
  putU64(image, offset + 16, links);
}

// Identification block, header block whose comment link points to a metadata
// block holding the text and its terminating zero.
std::vector<uint8_t> fileWithComment(const uint8_t* text, size_t size) {
  std::vector<uint8_t> image(kCommentOffset + 24 + size + 1, 0);
  std::memcpy(image.data(), "MDF     4.10    fuzz    ", 24);
  image[28] = 410 & 0xff;
  image[29] = 410 >> 8;
  putBlockHeader(&image, kHeaderOffset, "##HD", 104, 6);
  putU64(&image, kHeaderOffset + 24 + 5 * 8, kCommentOffset);
  putBlockHeader(&image, kCommentOffset, "##MD", 24 + size + 1, 0);
  if (size != 0) std::memcpy(image.data() + kCommentOffset + 24, text, size);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> image = fileWithComment(data, size);
  fuzz::StreamPtr stream = fuzz::memoryStream(image.data(), image.size());
  if (!stream) return 0;
  fuzz::FilePtr file(cMdf_open(stream.get()));
  if (!file) fuzz::fail("a minimal file with a comment does not open");
  cMdfMetaDataMap map;
  if (cMdf_getMetaData(&map, file.get()) != &map) fuzz::fail("result is not the map given");
  for (const auto& [key, record] : map) {
    if (key.size() < record.name.size() ||
        key.compare(key.size() - record.name.size(), std::string::npos, record.name) != 0) {
      fuzz::fail("key does not end with the name");
    }
    if (!record.value.empty() && record.value[0] == ' ') fuzz::fail("value begins with a blank");
  }
  return 0;
}
