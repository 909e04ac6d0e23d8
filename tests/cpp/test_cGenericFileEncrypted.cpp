/*
 * Opens password-protected containers from fixture files and checks that they yield either their
 * exact plaintext or no stream at all. openEncrypted runs the two library steps in their required
 * order: the header is read from the input, then that header goes to the open call together with
 * the same input. An opened stream stands at the end of its plaintext, so contentOf rewinds before
 * it drains. The cases cover sources that deliver short counts, wrong passwords, damaged files,
 * null arguments and a payload that is itself a container.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "container_support.h"
#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileEncrypted.h"

namespace {

using container_test::Bytes;
using container_test::readFixture;
using container_test::SpanStream;

const std::string kPassword = "velquin-test";

struct StreamCloser {
  void operator()(cIO_s* s) const { cIO_close(s); }
};
using StreamPtr = std::unique_ptr<cIO_s, StreamCloser>;

// Null stands for both an unreadable header and a refused open, so callers that must tell them
// apart read the header themselves. unique_ptr does not run its deleter on null, which lets a
// refused open pass straight through.
StreamPtr openEncrypted(SpanStream& input, const std::string& password) {
  cGenericFileHeader header;
  if (!cGenericFile_readHeader(input.io(), &header)) return nullptr;
  return StreamPtr(
      cGenericFile_encrypted_open(input.io(), &header, password.data(), password.size()));
}

Bytes contentOf(cIO_s* stream) {
  EXPECT_EQ(cIO_seek(stream, 0, cIO_seekDirection_start), 0);
  return container_test::drain(stream);
}

TEST(EncryptedContainer, RightPasswordYieldsThePlaintext) {
  const Bytes payload = readFixture("payload.bin");
  struct Case {
    const char* file;
    Bytes expected;
    // Caps what one read of the source delivers; UINT64_MAX sets no cap. With 20, the 1025-byte
    // payload sits in a 1093-byte file and needs at least 55 reads.
    uint64_t source_piece;
  } cases[] = {
      {"ec_ok.gfe", payload, UINT64_MAX},
      {"ec_ok.gfe", payload, 100},  // a source that delivers short counts
      {"ec_empty.gfe", Bytes(), UINT64_MAX},
      {"ec_1025.gfe", Bytes(payload.begin(), payload.begin() + 1025), 20},
  };
  for (const Case& c : cases) {
    const Bytes file = readFixture(c.file);
    SpanStream input(file, c.source_piece);
    StreamPtr plain = openEncrypted(input, kPassword);
    ASSERT_TRUE(plain) << c.file;
    // Opening leaves the position behind the last plaintext byte, not at 0.
    EXPECT_EQ(cIO_tell(plain.get()), static_cast<int64_t>(c.expected.size()));
    // The container adds 68 bytes around the payload, so the empty payload comes from a file of
    // exactly 68 bytes.
    EXPECT_EQ(cIO_getSize(plain.get()), static_cast<int64_t>(file.size() - 68));
    EXPECT_EQ(contentOf(plain.get()), c.expected) << c.file;
  }
}

TEST(EncryptedContainer, DamagedOrRefusedContainersYieldNull) {
  struct Case {
    const char* file;
    std::string password;
  } cases[] = {
      {"ec_ok.gfe", "velquin-tesT"},
      {"ec_ok.gfe", ""},
      {"ec_ok.gfe", kPassword + "x"},
      {"ec_flip_ciphertext.gfe", kPassword},
      {"ec_flip_tag.gfe", kPassword},
      {"ec_flip_identifier.gfe", kPassword},
      {"ec_option_flag_1.gfe", kPassword},  // an accepted value, but authenticated
      {"ec_truncated.gfe", kPassword},
      {"ec_60_bytes.gfe", kPassword},
      {"ec_40_bytes.gfe", kPassword},
      {"ec_crc_flag.gfe", kPassword},
      {"ec_version_2.gfe", kPassword},
      {"unknown_kind.gf", kPassword},
      // Beyond the iteration ceiling: refused before any derivation, not after hours.
      {"ec_huge_iterations.gfe", kPassword},
  };
  for (const Case& c : cases) {
    const Bytes file = readFixture(c.file);
    // A new stream per case keeps the position left by one failed open from reaching the next
    // case.
    SpanStream input(file);
    EXPECT_FALSE(openEncrypted(input, c.password)) << c.file << " / " << c.password;
    // The input stays usable after a failed open.
    cGenericFileHeader header;
    // No seek comes between the failed open and this call, so the header must be readable from
    // wherever the open left the input.
    EXPECT_TRUE(cGenericFile_readHeader(input.io(), &header)) << c.file;
  }
}

TEST(EncryptedContainer, PasswordLengthIsTakenAsGiven) {
  const Bytes file = readFixture("ec_ok.gfe");
  SpanStream input(file);
  cGenericFileHeader header;
  ASSERT_TRUE(cGenericFile_readHeader(input.io(), &header));
  // The buffer holds 20 characters but only the first 12 are counted. An open that looked for the
  // terminating zero would use all 20 and yield null.
  const std::string longer = kPassword + "-ignored";
  StreamPtr plain(
      cGenericFile_encrypted_open(input.io(), &header, longer.data(), kPassword.size()));
  EXPECT_TRUE(plain);
}

TEST(EncryptedContainer, HeaderOfAnotherKindAndNullArgumentsAreRefused) {
  const Bytes file = readFixture("ec_ok.gfe");
  SpanStream input(file);
  cGenericFileHeader header;
  ASSERT_TRUE(cGenericFile_readHeader(input.io(), &header));
  EXPECT_EQ(header.identifier, 0x00ABCDEFu);
  const char* pw = kPassword.c_str();
  EXPECT_EQ(cGenericFile_encrypted_open(nullptr, &header, pw, kPassword.size()), nullptr);
  EXPECT_EQ(cGenericFile_encrypted_open(input.io(), nullptr, pw, kPassword.size()), nullptr);
  EXPECT_EQ(cGenericFile_encrypted_open(input.io(), &header, nullptr, 3), nullptr);
  // Only the kind differs from a header that fits this input, so the refusal can come from nothing
  // else.
  cGenericFileHeader compressed = header;
  compressed.kind = cGenericFile_kindCompressed;
  EXPECT_EQ(cGenericFile_encrypted_open(input.io(), &compressed, pw, kPassword.size()), nullptr);
}

TEST(EncryptedContainer, PayloadMayBeAnotherContainer) {
  const Bytes file = readFixture("ec_nested_cc.gfe");
  SpanStream input(file);
  StreamPtr plain = openEncrypted(input, kPassword);
  ASSERT_TRUE(plain);
  cGenericFileHeader inner;
  // The decrypted stream serves as a source in its own right, and its header is read without a
  // rewind although the stream was left at its end.
  ASSERT_TRUE(cGenericFile_readHeader(plain.get(), &inner));
  EXPECT_EQ(inner.kind, cGenericFile_kindCompressed);
  // One open removes one layer: the bytes equal the compressed fixture as stored, not its unpacked
  // content.
  EXPECT_EQ(contentOf(plain.get()), readFixture("cc_footer.gfc"));
}

}  // namespace
