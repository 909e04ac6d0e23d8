/*
 * Drives the cSerializer readers and writers over in-memory streams and compares values, cursor
 * and stream content. Each test builds a stream, binds a serializer to it with cSerializer_ctor
 * and then calls field functions that return bool. The serializer's cursor counts bytes from the
 * base taken at construction, and most checks turn on it: a successful field moves it by the
 * field's width, a failed one leaves it where it was. Two parameterised suites hold the tables for
 * scalar readers and string lengths, while the plain tests cover positioning, writers, empty
 * writes and null arguments.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stream_helpers.h"
#include "velquin/cSerializer.h"

namespace {

using test_streams::contentOf;
using test_streams::countingBytes;
using test_streams::memoryWith;
using test_streams::StreamPtr;

// Each reader is run on the same bytes and its result widened to 64 bits, so
// one table covers widths, signedness and byte order.
struct ReadCase {
  const char* name;
  std::vector<unsigned char> bytes;
  // Type-erased reader made by widened(), which lets readers with different output types share one
  // table.
  std::function<bool(cSerializer*, uint64_t*)> read;
  uint64_t expected;
  // Bytes the field takes up. It is the expected cursor after a read, and width - 1 is the length
  // of the stream that must be refused. `bytes` may be longer than this.
  uint64_t width;
};

// The reader is a template argument, so the returned lambda captures nothing. A failed read
// returns before *out is written. Signed results are sign-extended by the cast: the int8_t read
// from 0xFE is -2 and becomes uint64_t(-2), which is what the table expects.
template <typename T, bool (*Read)(cSerializer*, T*)>
std::function<bool(cSerializer*, uint64_t*)> widened() {
  return [](cSerializer* s, uint64_t* out) {
    T value{};
    if (!Read(s, &value)) return false;
    // Scaling by 1000 keeps three decimals through the integer cast: 1234.5 is compared as
    // 1234500, where a plain cast would drop the half.
    if constexpr (std::is_floating_point_v<T>) {
      *out = static_cast<uint64_t>(value * 1000);
    } else {
      *out = static_cast<uint64_t>(value);
    }
    return true;
  };
}

// Copies the object representation, so the bytes come in the host's order.
std::vector<unsigned char> bytesOf(double value) {
  std::vector<unsigned char> bytes(8);
  std::memcpy(bytes.data(), &value, 8);
  return bytes;
}
std::vector<unsigned char> bytesOf(float value) {
  std::vector<unsigned char> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

class SerializerRead : public ::testing::TestWithParam<ReadCase> {};

// The stream often holds more bytes than the field needs, so the cursor check shows that the
// reader consumed its own width and no more.
TEST_P(SerializerRead, DecodesFieldAndAdvances) {
  const ReadCase& c = GetParam();
  StreamPtr stream = memoryWith(c.bytes);
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream.get());
  uint64_t value = 0;
  ASSERT_TRUE(c.read(&serializer, &value));
  EXPECT_EQ(value, c.expected);
  EXPECT_EQ(serializer.cursor, c.width);
}

// Cuts the input to width - 1 bytes: seven for a U64, an empty stream for a U8. A partial field
// must not move the cursor.
TEST_P(SerializerRead, OneByteShortFailsAndKeepsCursor) {
  const ReadCase& c = GetParam();
  StreamPtr stream =
      memoryWith(std::vector<unsigned char>(c.bytes.begin(), c.bytes.begin() + (c.width - 1)));
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream.get());
  uint64_t value = 0;
  EXPECT_FALSE(c.read(&serializer, &value));
  EXPECT_EQ(serializer.cursor, 0u);
}

TEST_P(SerializerRead, NullSerializerFails) {
  uint64_t value = 0;
  EXPECT_FALSE(GetParam().read(nullptr, &value));
}

// Begins with 0xFE 0xFF so that the narrow signed reads come out negative: I8 and I16 both give
// -2. The last byte, 0x80, sets the top bit of the 64-bit reads, giving 0x800504030201FFFE.
const std::vector<unsigned char> kPattern = {0xFE, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x80};

// U32BE and U32LE read the same four bytes, so mixing up the orders fails both: 00 00 01 02 is 258
// with the high byte first and 0x02010000, or 33619968, with the low byte first.
INSTANTIATE_TEST_SUITE_P(
    Widths, SerializerRead,
    ::testing::Values(
        ReadCase{"U8", kPattern, widened<uint8_t, cSerializer_readU8>(), 0xFE, 1},
        ReadCase{"U16", kPattern, widened<uint16_t, cSerializer_readU16>(), 0xFFFE, 2},
        ReadCase{"U32", kPattern, widened<uint32_t, cSerializer_readU32>(), 0x0201FFFE, 4},
        ReadCase{"U64", kPattern, widened<uint64_t, cSerializer_readU64>(), 0x800504030201FFFE, 8},
        ReadCase{"I8", kPattern, widened<int8_t, cSerializer_readI8>(), uint64_t(-2), 1},
        ReadCase{"I16", kPattern, widened<int16_t, cSerializer_readI16>(), uint64_t(-2), 2},
        ReadCase{"I32",
                 {0xFE, 0xFF, 0xFF, 0xFF},
                 widened<int32_t, cSerializer_readI32>(),
                 uint64_t(-2),
                 4},
        ReadCase{"I64", kPattern, widened<int64_t, cSerializer_readI64>(), 0x800504030201FFFE, 8},
        ReadCase{"F32", bytesOf(-2.5f), widened<float, cSerializer_readF32>(), uint64_t(-2500), 4},
        ReadCase{"F64", bytesOf(1234.5), widened<double, cSerializer_readF64>(), 1234500, 8},
        ReadCase{"BoolNonzero", {0x02}, widened<bool, cSerializer_readBool>(), 1, 1},
        ReadCase{"BoolZero", {0x00}, widened<bool, cSerializer_readBool>(), 0, 1},
        ReadCase{"U8BE", kPattern, widened<uint8_t, cSerializer_readU8_BE>(), 0xFE, 1},
        ReadCase{
            "U32BE", {0x00, 0x00, 0x01, 0x02}, widened<uint32_t, cSerializer_readU32_BE>(), 258, 4},
        ReadCase{"U32LE",
                 {0x00, 0x00, 0x01, 0x02},
                 widened<uint32_t, cSerializer_readU32>(),
                 33619968,
                 4}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(Serializer, FieldsAreAtBasePlusCursorWhereverTheStreamIs) {
  StreamPtr stream = memoryWith(countingBytes(110));
  ASSERT_EQ(cIO_seek(stream.get(), 100, cIO_seekDirection_start), 100);
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream.get());
  // The constructor takes the stream's current position as base; later moves of the stream must
  // not change it.
  EXPECT_EQ(serializer.base, 100);
  cIO_seek(stream.get(), 3, cIO_seekDirection_start);  // someone else moved the stream
  uint16_t value = 0;
  ASSERT_TRUE(cSerializer_readU16(&serializer, &value));
  EXPECT_EQ(value, 0x6564);  // bytes 100 and 101
  // The first read left the cursor at 2 and the skip makes it 6, so the next field starts at 100 +
  // 6.
  ASSERT_TRUE(cSerializer_skip(&serializer, 4));
  ASSERT_TRUE(cSerializer_readU16(&serializer, &value));
  EXPECT_EQ(value, 0x6B6A);  // bytes 106 and 107
}

// A failed read must not block later ones. Four bytes are refused on a stream of three, yet the
// following U16 still starts at byte 0 and gets 0x2211. One byte is then left, so the big-endian
// read fails as well and its target keeps 9.
TEST(Serializer, ShortReadIsNotStickyAndLeavesValue) {
  StreamPtr stream = memoryWith({0x11, 0x22, 0x33});
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream.get());
  uint32_t wide = 7;
  EXPECT_FALSE(cSerializer_readU32(&serializer, &wide));
  EXPECT_EQ(wide, 7u);
  uint16_t narrow = 0;
  EXPECT_TRUE(cSerializer_readU16(&serializer, &narrow));
  EXPECT_EQ(narrow, 0x2211);
  uint32_t be = 9;
  EXPECT_FALSE(cSerializer_readU32_BE(&serializer, &be));
  EXPECT_EQ(be, 9u);
}

// A memory stream refuses seeks above its capacity and stays where it was:
// the serializer must not take the bytes at that old position as the field.
TEST(Serializer, SeekThatDoesNotLandFailsInsteadOfReadingElsewhere) {
  StreamPtr stream = memoryWith(countingBytes(10));  // capacity 16, position 0
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream.get());
  // Skipping succeeds even past the end, because it is the next field access that has to reach the
  // position.
  ASSERT_TRUE(cSerializer_skip(&serializer, 20));
  uint16_t value = 0;
  EXPECT_FALSE(cSerializer_readU16(&serializer, &value));
  const uint16_t written = 0xBEEF;
  EXPECT_FALSE(cSerializer_writeU16(&serializer, &written));
  // The refused write must not have landed at the old position either, so the content is compared
  // as a whole.
  EXPECT_EQ(contentOf(stream.get()), countingBytes(10));
}

// A cursor of UINT64_MAX is accepted by the skip, but one more byte would wrap it to 0. The read
// has to fail instead of returning the first byte.
TEST(Serializer, SkipBeyondAnyPositionFails) {
  StreamPtr stream = memoryWith(countingBytes(4));
  cSerializer serializer;
  cSerializer_ctor(&serializer, stream.get());
  ASSERT_TRUE(cSerializer_skip(&serializer, UINT64_MAX));
  uint8_t byte = 0;
  EXPECT_FALSE(cSerializer_readU8(&serializer, &byte));
}

TEST(Serializer, WritersProduceLittleEndianFieldsInOrder) {
  StreamPtr stream(cIO_memoryAlloc_ctor());
  cSerializer s;
  cSerializer_ctor(&s, stream.get());
  const uint8_t u8 = 0x01;
  const uint16_t u16 = 0x0302;
  const uint32_t u32 = 0x07060504;
  const uint64_t u64 = 0x0F0E0D0C0B0A0908;
  const int8_t i8 = -1;
  const int16_t i16 = -2;
  const int32_t i32 = -3;
  const int64_t i64 = -4;
  const float f32 = 1.0f;
  const double f64 = -2.0;
  const bool flag = true;
  const std::string text = "ab";
  // The && chain stops at the first failing writer, and the order of the calls fixes the layout of
  // the expected bytes.
  EXPECT_TRUE(cSerializer_writeU8(&s, &u8) && cSerializer_writeU16(&s, &u16) &&
              cSerializer_writeU32(&s, &u32) && cSerializer_writeU64(&s, &u64) &&
              cSerializer_writeI8(&s, &i8) && cSerializer_writeI16(&s, &i16) &&
              cSerializer_writeI32(&s, &i32) && cSerializer_writeI64(&s, &i64) &&
              cSerializer_writeF32(&s, &f32) && cSerializer_writeF64(&s, &f64) &&
              cSerializer_writeBool(&s, &flag) && cSerializer_writeCsview(&s, "xyz", 3) &&
              cSerializer_writeCstr(&s, text) && cSerializer_writeCstrP(&s, &text));
  // Fields are packed without padding: 15 bytes of unsigned integers, 15 of signed, 12 of floating
  // point, one for the bool and 7 of text, 50 in total. The strings carry neither a length prefix
  // nor a terminator, so "xyz", "ab" and "ab" run together.
  const std::vector<unsigned char> expected = {
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
      0x0E, 0x0F, 0xFF, 0xFE, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFC, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0xC0, 0x01, 'x',  'y',  'z',  'a',  'b',  'a',  'b'};
  EXPECT_EQ(contentOf(stream.get()), expected);
  EXPECT_EQ(s.cursor, expected.size());
}

// Writing nothing counts as success for the three text writers, and must neither move the cursor
// nor grow the stream.
TEST(Serializer, EmptyWritesSucceedAndWriteNothing) {
  StreamPtr stream(cIO_memoryAlloc_ctor());
  cSerializer s;
  cSerializer_ctor(&s, stream.get());
  const std::string empty;
  EXPECT_TRUE(cSerializer_writeCstr(&s, empty));
  EXPECT_TRUE(cSerializer_writeCstrP(&s, &empty));
  EXPECT_TRUE(cSerializer_writeCsview(&s, "", 0));
  EXPECT_EQ(s.cursor, 0u);
  EXPECT_EQ(cIO_getSize(stream.get()), 0);
}

// `initial` is the string before the call and `expected` the one after it. For a refused length
// the two are equal.
struct CstrCase {
  const char* name;
  std::string initial;
  uint64_t length;
  bool ok;
  std::string expected;
};

class SerializerReadCstr : public ::testing::TestWithParam<CstrCase> {};

TEST_P(SerializerReadCstr, AppendsExactlyOrLeavesStringAlone) {
  const CstrCase& c = GetParam();
  // Eight bytes with a zero in the middle: the reader must go by the requested length and not stop
  // at the zero.
  StreamPtr stream = memoryWith(std::vector<unsigned char>{'H', 'e', 'l', 'l', 'o', 0, 'W', '!'});
  cSerializer s;
  cSerializer_ctor(&s, stream.get());
  std::string text = c.initial;
  EXPECT_EQ(cSerializer_readCstr(&s, &text, c.length), c.ok);
  EXPECT_EQ(text, c.expected);
  EXPECT_EQ(text.c_str()[text.size()], '\0');
  // A refused read consumes nothing, even if part of the requested length was available.
  EXPECT_EQ(s.cursor, c.ok ? c.length : 0u);
}

// With the 8 bytes appended this reaches 28 characters, more than common standard libraries store
// inside the string object, so the append has to keep the old text across a reallocation.
const std::string kLong(20, 'x');
// The explicit 8 in the expected strings is needed because the literal holds a zero; without it
// the string would end after "Hello". PastTheData asks for one byte more than the stream has.
INSTANTIATE_TEST_SUITE_P(
    Lengths, SerializerReadCstr,
    ::testing::Values(CstrCase{"IntoEmpty", "", 8, true, std::string("Hello\0W!", 8)},
                      CstrCase{"AppendsToLong", kLong, 8, true,
                               kLong + std::string("Hello\0W!", 8)},
                      CstrCase{"Zero", "ab", 0, true, "ab"},
                      CstrCase{"PastTheData", "ab", 9, false, "ab"},
                      // A hostile length must fail on the stream, not on memory.
                      CstrCase{"Huge", "ab", uint64_t{1} << 40, false, "ab"}),
    [](const ::testing::TestParamInfo<CstrCase>& info) { return info.param.name; });

// Covers a null serializer, a null target or source, and a null stream. The failing calls on the
// valid serializer must leave its cursor at 0.
TEST(Serializer, NullArgumentsFail) {
  StreamPtr stream = memoryWith(countingBytes(8));
  cSerializer s;
  cSerializer_ctor(&s, stream.get());
  std::string text;
  unsigned char raw[4];
  EXPECT_EQ(cSerializer_ctor(nullptr, stream.get()), nullptr);
  EXPECT_FALSE(cSerializer_skip(nullptr, 1));
  EXPECT_FALSE(cSerializer_readRaw(nullptr, raw, 4));
  EXPECT_FALSE(cSerializer_readCstr(nullptr, &text, 4));
  EXPECT_FALSE(cSerializer_writeCsview(nullptr, "ab", 2));
  EXPECT_FALSE(cSerializer_writeCstr(nullptr, "ab"));
  EXPECT_FALSE(cSerializer_writeCstrP(nullptr, &text));
  EXPECT_FALSE(cSerializer_readCstr(&s, nullptr, 4));
  EXPECT_FALSE(cSerializer_writeCstrP(&s, nullptr));
  EXPECT_FALSE(cSerializer_readU32_BE(&s, nullptr));
  EXPECT_FALSE(cSerializer_readU16(&s, nullptr));
  const uint8_t byte = 1;
  EXPECT_FALSE(cSerializer_writeU8(nullptr, &byte));
  EXPECT_EQ(s.cursor, 0u);

  // Construction with a null stream is allowed here; the failure shows at the first read.
  cSerializer detached;
  cSerializer_ctor(&detached, nullptr);
  EXPECT_FALSE(cSerializer_readRaw(&detached, raw, 4));
}

TEST(Serializer, ReadRawDeliversExactBytes) {
  StreamPtr stream = memoryWith(countingBytes(6));
  cSerializer s;
  cSerializer_ctor(&s, stream.get());
  unsigned char raw[4] = {};
  ASSERT_TRUE(cSerializer_readRaw(&s, raw, 4));
  EXPECT_EQ(std::vector<unsigned char>(raw, raw + 4), countingBytes(4));
  // The request is refused whole: the cursor stays at 4 and does not move on to 6.
  EXPECT_FALSE(cSerializer_readRaw(&s, raw, 4));  // only 2 remain
  EXPECT_EQ(s.cursor, 4u);
}

}  // namespace
