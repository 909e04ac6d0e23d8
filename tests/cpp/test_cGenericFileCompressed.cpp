/*
 * Checks the opening of compressed containers, from intact files to damaged, truncated and
 * unsupported ones. A test wraps the file's bytes in a stream, reads the common header and passes
 * both to the opener, which returns a new stream with the decompressed payload or null. Log output
 * is captured along the way, because a checksum failure must leave one exact kind of line while a
 * refused header or field must stay silent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "container_support.h"
#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileCompressed.h"
#include "velquin/cGenericFileEncrypted.h"
#include "velquin/zf_log.h"

namespace {

using container_test::Bytes;
using container_test::readFixture;
using container_test::SpanStream;

struct StreamCloser {
  void operator()(cIO_s* s) const { cIO_close(s); }
};
using StreamPtr = std::unique_ptr<cIO_s, StreamCloser>;

// Collects the message texts logged while it lives.
class LogCapture {
 public:
  // The current sink and level are saved before the body replaces them, so the destructor can put
  // back whatever was active.
  LogCapture() : saved_(_zf_log_global_output), saved_level_(_zf_log_global_output_lvl) {
    zf_log_set_output_level(ZF_LOG_WARN);
    zf_log_set_output_v(ZF_LOG_PUT_MSG, &lines_, &LogCapture::collect);
  }
  ~LogCapture() {
    // The sink holds a pointer to lines_, so it has to be replaced before this object goes away.
    _zf_log_global_output = saved_;
    zf_log_set_output_level(saved_level_);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static void collect(const zf_log_message* message, void* argument) {
    // The text is delimited by two pointers, so its length is taken from them and not from a
    // terminator.
    static_cast<std::vector<std::string>*>(argument)->emplace_back(
        message->message_begin, static_cast<const char*>(message->write_pos));
  }
  std::vector<std::string> lines_;
  zf_log_sink saved_;
  int saved_level_;
};

// Null means that either the header or the container was refused. The input stays the caller's to
// close.
StreamPtr openCompressed(cIO_s* input) {
  cGenericFileHeader header;
  if (!cGenericFile_readHeader(input, &header)) return nullptr;
  return StreamPtr(cGenericFile_compressed_open(input, &header));
}

Bytes contentOf(cIO_s* stream) {
  // A freshly opened stream stands at its end, so it must be rewound before it is drained.
  EXPECT_EQ(cIO_seek(stream, 0, cIO_seekDirection_start), 0);
  return container_test::drain(stream);
}

// Reads the last four bytes with the most significant first, so 34 0B C6 D9 gives 0x340BC6D9. The
// file must hold at least four bytes. Widening to uint32_t before the shift keeps a high first
// byte out of an int's sign bit.
uint32_t footerOf(const Bytes& file) {
  const size_t n = file.size();
  return uint32_t{file[n - 4]} << 24 | uint32_t{file[n - 3]} << 16 | uint32_t{file[n - 2]} << 8 |
         file[n - 1];
}

std::string checksumLine(uint32_t footer, uint32_t crc) {
  // The full line takes 65 characters plus the terminator, so it fits.
  char line[80];
  std::snprintf(line, sizeof line, "Could not validate checksum, expected %08X but found %08X",
                footer, crc);
  return line;
}

TEST(CompressedContainer, DecompressesWithAndWithoutFooter) {
  const Bytes payload = readFixture("payload.bin");
  struct Case {
    const char* file;
    Bytes expected;
    // One file appears with two values here and must decode to the same payload both times.
    uint64_t source_piece;
  } cases[] = {
      {"cc_footer.gfc", payload, UINT64_MAX},     {"cc_footer.gfc", payload, 37},
      {"cc_nofooter.gfc", payload, UINT64_MAX},   {"cc_empty_nofooter.gfc", Bytes(), UINT64_MAX},
      {"cc_odd_fields.gfc", payload, UINT64_MAX},
  };
  for (const Case& c : cases) {
    LogCapture log;
    const Bytes file = readFixture(c.file);
    SpanStream input(file, c.source_piece);
    StreamPtr plain = openCompressed(input.io());
    ASSERT_TRUE(plain) << c.file;
    // The stream is handed over positioned at its end, so the position equals the payload's
    // length.
    EXPECT_EQ(cIO_tell(plain.get()), static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(contentOf(plain.get()), c.expected) << c.file;
    EXPECT_TRUE(log.lines().empty());
    // The input is still the caller's and usable.
    cGenericFileHeader header;
    EXPECT_TRUE(cGenericFile_readHeader(input.io(), &header));
  }
}

// The footer covers the compressed bytes, not what they decode to.
TEST(CompressedContainer, FooterIsTheCrcRegisterOverTheCompressedBytes) {
  const Bytes file = readFixture("cc_digits_footer.gfc");
  EXPECT_EQ(footerOf(file), 0x340BC6D9u);
  SpanStream input(file);
  EXPECT_TRUE(openCompressed(input.io()));
}

TEST(CompressedContainer, FailuresAndTheirLogLines) {
  const Bytes good = readFixture("cc_footer.gfc");
  // The intact file's footer doubles as the correct checksum. The file with the flipped footer
  // holds crc ^ 1, which the log reports as expected, with the computed value as found.
  const uint32_t crc = footerOf(good);
  const std::string none = "Expected to read out CRC from footer, but found none";
  struct Case {
    const char* file;
    std::string logged;  // empty: refused without a log line
  } cases[] = {
      {"cc_flip_data.gfc", "checksum"}, {"cc_flip_footer.gfc", checksumLine(crc ^ 1u, crc)},
      {"cc_truncated.gfc", "checksum"}, {"cc_footer_missing.gfc", none},
      {"cc_flags_0_1.gfc", ""},         {"cc_flags_1_0.gfc", ""},
      {"cc_version_2.gfc", ""},         {"cc_window_zero.gfc", ""},
      {"cc_window_65536.gfc", ""},      {"cc_lookahead_too_big.gfc", ""},
      {"cc_short_fields.gfc", ""},      {"ec_ok.gfe", ""},
      {"unknown_kind.gf", ""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    const Bytes file = readFixture(c.file);
    SpanStream input(file);
    EXPECT_FALSE(openCompressed(input.io())) << c.file;
    if (c.logged.empty()) {
      EXPECT_TRUE(log.lines().empty()) << c.file;
      continue;
    }
    // Must stop the test on a mismatch, since the lines below read the first entry.
    ASSERT_EQ(log.lines().size(), 1u) << c.file;
    if (c.logged == "checksum") {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The two checksum values that follow aren't compared for these files.
      EXPECT_EQ(log.lines()[0].rfind("Could not validate checksum, expected ", 0), 0u) << c.file;
    } else {
      EXPECT_EQ(log.lines()[0], c.logged) << c.file;
    }
  }
}

TEST(CompressedContainer, FailingInputReadFailsInsteadOfCuttingThePayload) {
  const Bytes file = readFixture("cc_nofooter.gfc");
  SpanStream input(file, 256);
  // Reads fail from the middle of the file on. With no footer there is no checksum to reveal a cut
  // payload, so the read error itself has to make the open fail.
  input.fail_from = static_cast<int64_t>(file.size() / 2);
  EXPECT_FALSE(openCompressed(input.io()));
}

TEST(CompressedContainer, NullArgumentsAndForeignHeadersAreRefused) {
  const Bytes file = readFixture("cc_footer.gfc");
  SpanStream input(file);
  cGenericFileHeader header;
  ASSERT_TRUE(cGenericFile_readHeader(input.io(), &header));
  EXPECT_EQ(cGenericFile_compressed_open(nullptr, &header), nullptr);
  EXPECT_EQ(cGenericFile_compressed_open(input.io(), nullptr), nullptr);
  // The header was valid until now, so this refusal can come only from the kind.
  header.kind = cGenericFile_kindEncrypted;
  EXPECT_EQ(cGenericFile_compressed_open(input.io(), &header), nullptr);
}

TEST(CompressedContainer, InsideAnEncryptedContainer) {
  const Bytes file = readFixture("ec_nested_cc.gfe");
  SpanStream input(file);
  cGenericFileHeader outer;
  ASSERT_TRUE(cGenericFile_readHeader(input.io(), &outer));
  const std::string password = "velquin-test";
  StreamPtr decrypted(
      cGenericFile_encrypted_open(input.io(), &outer, password.data(), password.size()));
  ASSERT_TRUE(decrypted);
  // The decrypted stream serves as the input of the second container. It is declared first and so
  // is closed after the stream opened on top of it.
  StreamPtr plain = openCompressed(decrypted.get());
  ASSERT_TRUE(plain);
  EXPECT_EQ(contentOf(plain.get()), readFixture("payload.bin"));
}

}  // namespace
