// Inflating exactly the stated length, from a stream that lends its bytes (read
// in place) and from one that does not (read into memory first): both give
// the same bytes, the same refusal and leave the stream behind the data.
#include <gtest/gtest.h>

#include <string>

#include "mdf_block_bytes.h"
#include "stream_helpers.h"
#include "velquin/cInflate.h"

namespace {

using test_blocks::deflated;
using test_streams::memoryWith;
using test_streams::StreamPtr;

// Forwards to a memory stream without lending its bytes.
struct Opaque {
  // The casts below turn a pointer to this member back into the Opaque around it, which works only
  // while it comes first.
  cIO_s io;
  cIO_s* inner;
};
cIO_s* innerOf(cIO_s* s) { return reinterpret_cast<Opaque*>(s)->inner; }
int64_t opaqueRead(cIO_s* s, void* buffer, uint64_t length) {
  return cIO_read(innerOf(s), buffer, length);
}
int64_t opaqueTell(const cIO_s* s) { return cIO_tell(reinterpret_cast<const Opaque*>(s)->inner); }
int64_t opaqueSeek(cIO_s* s, int64_t offset, cIO_seekDirection_t origin) {
  return cIO_seek(innerOf(s), offset, origin);
}
const cIO_vtable_t kOpaqueTable = {opaqueRead, nullptr, opaqueTell, opaqueSeek, nullptr};

// The numbered pieces repeat after 97, so deflate has matches to find; the last piece is cut to
// give exactly the requested size.
std::string text(size_t size) {
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) out += "frame " + std::to_string(i % 97) + ";";
  out.resize(size);
  return out;
}

struct InflateCase {
  const char* name;
  std::string data;  // what the stream holds from position 7 on
  // Length handed to the call, which may differ from what data holds: "beyond the end" states 10
  // bytes more than there are.
  uint64_t compressedLength;
  uint64_t expectedLength;
  const char* reason;  // empty: inflates
  cInflateFailure failure;
};

class InflateExact : public ::testing::TestWithParam<bool> {};

TEST_P(InflateExact, GivesTheStatedBytesOrSaysWhy) {
  const std::string plain = text(5000);
  const std::string packed = deflated(plain);
  const size_t n = packed.size();
  // "cut short" has all the bytes it states, but the deflate data in them stops early, hence
  // otherLength; "beyond the end" states bytes the stream lacks, hence cutShort. Deflate cannot
  // expand n bytes beyond about 1032 * n, so a stated length above that is refused as a wrong
  // length.
  const InflateCase cases[] = {
      {"exact", packed + "tail", n, plain.size(), "", cInflateFailure::none},
      {"states more", packed, n, plain.size() + 1, "inflates to 5000 bytes, not its stated 5001",
       cInflateFailure::otherLength},
      {"states less", packed, n, plain.size() - 1, "more than its stated 4999 bytes",
       cInflateFailure::otherLength},
      {"not deflate", std::string(n, 'x'), n, plain.size(), "not valid deflate data",
       cInflateFailure::notDeflate},
      {"cut short", packed.substr(0, n / 2), n / 2, plain.size(), "ends early",
       cInflateFailure::otherLength},
      {"beyond the end", packed, n + 10, plain.size(), "cut short by the end of the file",
       cInflateFailure::cutShort},
      {"more than deflate reaches", packed, n, 1032 * n + 1, "more than its",
       cInflateFailure::otherLength},
      {"empty output", deflated(""), deflated("").size(), 0, "", cInflateFailure::none},
  };
  for (const InflateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Seven zero bytes go in front, so the data must be read from the current position and not
    // from the start of the stream.
    StreamPtr memory = memoryWith(std::vector<unsigned char>(7, 0));
    cIO_seek(memory.get(), 7, cIO_seekDirection_start);
    cIO_write(memory.get(), c.data.data(), c.data.size());
    cIO_seek(memory.get(), 7, cIO_seekDirection_start);
    Opaque opaque{{&kOpaqueTable}, memory.get()};
    cIO_s* source = GetParam() ? memory.get() : &opaque.io;
    // The old content must not survive: success replaces it and a refusal leaves the string empty.
    std::string out = "old", reason;
    // No case expects memory, so a call that leaves failure unset is caught, on success too.
    cInflateFailure failure = cInflateFailure::memory;
    const bool ok =
        cInflate_exact(source, c.compressedLength, c.expectedLength, &out, &reason, &failure);
    EXPECT_EQ(failure, c.failure);
    if (*c.reason == '\0') {
      ASSERT_TRUE(ok) << reason;
      EXPECT_EQ(out, c.expectedLength ? plain : std::string());
      // In the "exact" case this is the position right before "tail", so bytes behind the
      // compressed data must not count as consumed.
      EXPECT_EQ(cIO_tell(source), static_cast<int64_t>(7 + c.compressedLength));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(out.empty());
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, InflateExact, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "InPlace" : "ReadIntoMemory";
                         });

}  // namespace
