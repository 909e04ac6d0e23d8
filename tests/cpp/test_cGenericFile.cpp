/*
 * Checks the parsing of the 20-byte header that starts a generic container. Streams over bytes in
 * memory are passed to the reader, which must accept a well-formed header, refuse a short or
 * foreign one and leave judging the kind to its callers. Null arguments must be refused as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "container_support.h"
#include "velquin/cGenericFile.h"

namespace {

using container_test::Bytes;
using container_test::SpanStream;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(GenericFileHeader, ParsesOrRefusesTheCommonHeader) {
  // The explicit length is needed because the text contains zero bytes. Without it the string
  // would end right after the magic.
  const Bytes valid = bytesOf(std::string("Generic File\x00\x00\x22\x01\x12\x34\x56\x78", 20));
  // The MDF case is 64 bytes long, so it can't be refused for its size, only for its magic.
  struct Case {
    const char* name;
    Bytes data;
    bool container;
  } cases[] = {
      {"exact 20 bytes", valid, true},
      {"longer stream",
       [&] {
         Bytes b = valid;
         b.resize(100, 0xAA);
         return b;
       }(),
       true},
      {"lower-case magic", bytesOf(std::string("generic file\x00\x00\x22\x01\x12\x34\x56\x78", 20)),
       false},
      {"19 bytes", Bytes(valid.begin(), valid.end() - 1), false},
      {"empty", Bytes(), false},
      {"MDF identification", bytesOf(std::string("MDF     4.10    ") + std::string(48, '\0')),
       false},
  };
  for (const Case& c : cases) {
    SpanStream stream(c.data);
    stream.position = 5;  // the header is read from offset 0 whatever the position
    cGenericFileHeader header;
    EXPECT_EQ(cGenericFile_readHeader(stream.io(), &header), c.container) << c.name;
  }
}

TEST(GenericFileHeader, FieldsAreBigEndianAndKindIsNotChecked) {
  const Bytes data = bytesOf(std::string("Generic File\x01\x00\x33\x07\x00\xAB\xCD\xEF", 20));
  SpanStream stream(data);
  cGenericFileHeader header;
  ASSERT_TRUE(cGenericFile_readHeader(stream.io(), &header));
  EXPECT_EQ(std::memcmp(header.magic, "Generic File", 12), 0);
  // The last four bytes, 00 AB CD EF, are read with the most significant first.
  EXPECT_EQ(header.identifier, 0x00ABCDEFu);
  EXPECT_EQ(header.optionFlag, 1);
  EXPECT_EQ(header.crcFooterFlag, 0);
  EXPECT_EQ(header.kind, 0x33);
  EXPECT_EQ(header.version, 7);
}

TEST(GenericFileHeader, NullArgumentsAreRefused) {
  const Bytes data(20, 0);
  SpanStream stream(data);
  cGenericFileHeader header;
  EXPECT_FALSE(cGenericFile_readHeader(nullptr, &header));
  EXPECT_FALSE(cGenericFile_readHeader(stream.io(), nullptr));
}

}  // namespace
