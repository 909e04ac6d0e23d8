#ifndef VELQUIN_TESTS_CONTAINER_SUPPORT_H
#define VELQUIN_TESTS_CONTAINER_SUPPORT_H

// Test-side streams and fixture access for the container tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velquin/cIO.h"

namespace container_test {

using Bytes = std::vector<uint8_t>;

// A read-only stream over a byte vector that can be told to deliver at most
// `max_piece` bytes per read and to fail reads from a given offset on, so that
// readers are exercised with short counts and failing sources.
struct SpanStream {
  cIO_s base;
  const Bytes* data;
  int64_t position;
  uint64_t max_piece;
  int64_t fail_from;
  bool seekable;
  int reads;

  static SpanStream* self(cIO_s* s) { return reinterpret_cast<SpanStream*>(s); }
  static const SpanStream* self(const cIO_s* s) { return reinterpret_cast<const SpanStream*>(s); }

  static int64_t read(cIO_s* s, void* buffer, uint64_t length) {
    SpanStream* me = self(s);
    ++me->reads;
    if (me->fail_from >= 0 && me->position >= me->fail_from) return -1;
    const int64_t size = static_cast<int64_t>(me->data->size());
    if (me->position >= size) return 0;
    uint64_t n = std::min<uint64_t>(length, static_cast<uint64_t>(size - me->position));
    n = std::min(n, me->max_piece);
    std::copy_n(me->data->data() + me->position, n, static_cast<uint8_t*>(buffer));
    me->position += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
  }
  static int64_t tell(const cIO_s* s) { return self(s)->seekable ? self(s)->position : -1; }
  static int64_t seek(cIO_s* s, int64_t offset, cIO_seekDirection_t origin) {
    SpanStream* me = self(s);
    if (!me->seekable) return -1;
    int64_t target = offset;
    if (origin == cIO_seekDirection_current) target += me->position;
    if (origin == cIO_seekDirection_end) target += static_cast<int64_t>(me->data->size());
    if (target < 0) return -1;
    me->position = target;
    return target;
  }

  explicit SpanStream(const Bytes& bytes, uint64_t piece = UINT64_MAX)
      : base{&kTable},
        data(&bytes),
        position(0),
        max_piece(piece),
        fail_from(-1),
        seekable(true),
        reads(0) {}
  cIO_s* io() { return &base; }

  static const cIO_vtable_t kTable;
};

inline const cIO_vtable_t SpanStream::kTable = {SpanStream::read, nullptr, SpanStream::tell,
                                                SpanStream::seek, nullptr};

inline std::string fixturePath(const std::string& name) {
  const char* dir = std::getenv("VELQUIN_FIXTURE_DIR");
  return std::string(dir ? dir : "fixtures") + "/containers/" + name;
}

inline Bytes readFixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << fixturePath(name);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads a stream from its current position to the end in pieces of `piece` bytes.
inline Bytes drain(cIO_s* stream, size_t piece = 4096) {
  Bytes out;
  Bytes chunk(piece);
  for (;;) {
    const int64_t got = cIO_read(stream, chunk.data(), chunk.size());
    if (got <= 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  return out;
}

}  // namespace container_test

#endif
