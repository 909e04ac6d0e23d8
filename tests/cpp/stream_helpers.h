#ifndef VELQUIN_TESTS_STREAM_HELPERS_H
#define VELQUIN_TESTS_STREAM_HELPERS_H

#include <memory>
#include <string>
#include <vector>

#include "velquin/cIO.h"
#include "velquin/cIO_memoryAlloc.h"

namespace test_streams {

struct StreamCloser {
  void operator()(cIO_s* stream) const { cIO_close(stream); }
};
using StreamPtr = std::unique_ptr<cIO_s, StreamCloser>;

// A memory stream holding the bytes, positioned at 0.
inline StreamPtr memoryWith(const std::vector<unsigned char>& bytes) {
  StreamPtr stream(cIO_memoryAlloc_ctor());
  if (!bytes.empty()) cIO_write(stream.get(), bytes.data(), bytes.size());
  cIO_seek(stream.get(), 0, cIO_seekDirection_start);
  return stream;
}

// Bytes 0, 1, 2, ... count-1 (mod 256): every position tells where it was read.
inline std::vector<unsigned char> countingBytes(size_t count) {
  std::vector<unsigned char> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

// Everything from position 0 to the end; the position is left at the end.
inline std::vector<unsigned char> contentOf(cIO_s* stream) {
  std::vector<unsigned char> out;
  cIO_seek(stream, 0, cIO_seekDirection_start);
  unsigned char chunk[256];
  for (int64_t got = cIO_read(stream, chunk, sizeof chunk); got > 0;
       got = cIO_read(stream, chunk, sizeof chunk)) {
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

}  // namespace test_streams

#endif
