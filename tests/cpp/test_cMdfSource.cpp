// The source facade: which step refuses a container and why, the limits it
// carries per source, and the payload it hands on to the MDF step.
#include <gtest/gtest.h>

#include <string>

#include "container_support.h"
#include "velquin/cMdfSource.h"

namespace {

using container_test::Bytes;
using container_test::readFixture;
using container_test::SpanStream;

const std::string kPassword = "velquin-test";

// One container file with the limits and password to unwrap it, and the outcome expected.
struct SourceCase {
  const char* name;  // the test's name: letters, digits and _
  const char* fixture;
  const char* password;  // null: the lookup has none
  cMdfSourceLimits limits;
  cMdfSourceStep step;  // none: unwrapping succeeds
  int levels;           // containers opened, the failing one included
  const char* reason;   // part of the reason text
};

// Sets the three limits the cases vary; the other fields keep the defaults of cMdfSourceLimits.
cMdfSourceLimits withLimits(int nesting, uint32_t iterations, uint64_t size) {
  cMdfSourceLimits limits;
  limits.maxNestingLevels = nesting;
  limits.maxKeyIterations = iterations;
  limits.unpack.maxUnpackedSize = size;
  return limits;
}

// Has to stand above kCases, which copies it while being initialized. Objects of one source file
// are initialized in the order they are defined.
const cMdfSourceLimits kDefaults;

// The level count tells how far unwrapping got. A missing password or too many key iterations
// stops before the first container is opened, giving 0, while a wrong password fails inside it,
// giving 1. In the nested file the encrypted layer is level 1 and the compressed one level 2, so
// the size limit of 100000 strikes at level 2.
const SourceCase kCases[] = {
    {"encrypted", "ec_ok.gfe", "velquin-test", kDefaults, cMdfSourceStep::none, 1, ""},
    {"nested", "ec_nested_cc.gfe", "velquin-test", kDefaults, cMdfSourceStep::none, 2, ""},
    {"no_password", "ec_ok.gfe", nullptr, kDefaults, cMdfSourceStep::password, 0,
     "no password for container 00ABCDEF"},
    {"wrong_password", "ec_ok.gfe", "wrong", kDefaults, cMdfSourceStep::decrypt, 1,
     "authentication tag"},
    {"damaged_compressed", "cc_flip_data.gfc", nullptr, kDefaults, cMdfSourceStep::decompress, 1,
     ""},
    {"nested_bomb", "cc_nested_bomb.gfc", nullptr, kDefaults, cMdfSourceStep::decompress, 2,
     "expansion limit"},
    {"size_limit_over_both_levels", "ec_nested_cc.gfe", "velquin-test",
     withLimits(64, cGenericFile_maxIterations, 100000), cMdfSourceStep::decompress, 2,
     "unpacked size limit of 100000 bytes"},
    {"key_iterations_above_the_ceiling", "ec_ok.gfe", "velquin-test", withLimits(64, 999, 0),
     cMdfSourceStep::decrypt, 0, "over 999 key iterations"},
    {"nesting_deeper_than_the_cap", "ec_nested_cc.gfe", "velquin-test",
     withLimits(1, cGenericFile_maxIterations, 0), cMdfSourceStep::container, 1,
     "containers nest deeper than 1 levels"},
};

class SourceUnwrap : public ::testing::TestWithParam<SourceCase> {};

// Unwraps one fixture and compares result, failing step, level count and reason. On success it
// goes on to check the payload and then the MDF step.
TEST_P(SourceUnwrap, RefusesAtTheRightStepWithAReason) {
  const SourceCase& c = GetParam();
  const Bytes file = readFixture(c.fixture);
  SpanStream input(file, 1000);  // short reads
  // Records each identifier the source asks a password for. It is declared before the source
  // because the lookup refers to it.
  std::vector<uint32_t> asked;
  // Returning false tells the source that there is no password, which is the refusal at the
  // password step and not a failed decryption.
  cMdfSource source(c.limits, [&](uint32_t identifier, std::string* password) {
    asked.push_back(identifier);
    if (!c.password) return false;
    *password = c.password;
    return true;
  });
  const bool unwrapped = source.unwrap(input.io(), false);
  EXPECT_EQ(unwrapped, c.step == cMdfSourceStep::none);
  EXPECT_EQ(source.failure().step, c.step);
  EXPECT_EQ(source.levels(), c.levels);
  // A part of the text is enough, so the wording around it can change without breaking the case.
  EXPECT_NE(std::string(source.failure().reason.text).find(c.reason), std::string::npos)
      << source.failure().reason.text;
  if (c.step == cMdfSourceStep::none) {
    EXPECT_FALSE(source.readsGivenStream());
    // Exactly one request is expected for the nested file too: its inner layer is compressed and
    // needs no password.
    EXPECT_EQ(asked, std::vector<uint32_t>{0x00ABCDEF});
    // The payload is what the fixture encrypts: the content of payload.bin.
    const Bytes payload = readFixture("payload.bin");
    // Rewinds first, so that the comparison covers the payload from its first byte.
    EXPECT_EQ(cIO_seek(source.innermost(), 0, cIO_seekDirection_start), 0);
    EXPECT_EQ(container_test::drain(source.innermost()), payload);
    // No MDF file inside: the MDF step refuses it.
    EXPECT_FALSE(source.openMdf());
    // The step was none after unwrapping; the failed openMdf now moves it to mdf.
    EXPECT_EQ(source.failure().step, cMdfSourceStep::mdf);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, SourceUnwrap, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SourceCase>& info) {
                           return std::string(info.param.name);
                         });

// Byte 14 carries the kind, here 0x33, which is neither of the two known ones. The whole open is
// called, yet the failure must name the container step and not the MDF step.
TEST(SourceUnwrap, UnknownKindIsAContainerRefusal) {
  Bytes file(64, 0);
  const char magic[] = "Generic File";
  // Copies the 12 letters without the terminating null of the literal.
  std::copy(magic, magic + 12, file.begin());
  file[12] = 1;
  file[13] = 1;
  file[14] = 0x33;
  file[15] = 1;
  SpanStream input(file);
  cMdfSource source;
  EXPECT_FALSE(source.open(input.io(), false));
  EXPECT_EQ(source.failure().step, cMdfSourceStep::container);
  EXPECT_EQ(source.failure().reason.code, cReasonCode_container);
  EXPECT_STREQ(source.failure().reason.text,
               "container header: unknown kind 0x33 (0x22 is compressed, 0x11 encrypted)");
}

// Data that does not begin as a container is no error for unwrap: the given stream itself becomes
// the innermost one. Only openMdf then refuses the 200 letters, and no file is left behind.
TEST(SourceUnwrap, NoContainerKeepsTheGivenStream) {
  const Bytes file(200, 'x');
  SpanStream input(file);
  cMdfSource source;
  EXPECT_TRUE(source.unwrap(input.io(), false));
  EXPECT_TRUE(source.readsGivenStream());
  EXPECT_EQ(source.innermost(), input.io());
  EXPECT_FALSE(source.openMdf());
  EXPECT_EQ(source.failure().step, cMdfSourceStep::mdf);
  EXPECT_EQ(source.file(), nullptr);
}

}  // namespace
