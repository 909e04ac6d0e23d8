/*
 * Checks the reason that is left behind when a file or container is refused: its code and its
 * exact wording. The first tests cover the slot itself, which keeps one reason per thread until it
 * is cleared, and the formatting and escaping of texts. The later ones build damaged MDF images or
 * read container fixtures, open them and compare what the slot then holds. Since the slot outlives
 * a call, tests clear it or fill it with a stale reason on purpose before they start.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "container_support.h"
#include "mdf_image.h"
#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileCompressed.h"
#include "velquin/cGenericFileEncrypted.h"
#include "velquin/cReason.h"

namespace {

using test_mdf::MdfImage;
using test_mdf::OpenFile;

// The deepest place that finds a fault reports first and knows most about it, so a later, more
// general reason must not replace it. Both setters return false, which lets a caller report and
// fail in one return statement.
TEST(Reason, TheFirstRefusalSinceTheLastClearIsKept) {
  cReason_clear();
  EXPECT_EQ(cReason_getCode(), cReasonCode_none);
  EXPECT_STREQ(cReason_getText(), "");
  EXPECT_FALSE(cReason_setBlock(cReasonCode_unsupported, "##CG", 0x1a8, "%s link present",
                                "sample-reduction"));
  EXPECT_FALSE(cReason_set(cReasonCode_malformed, "the block tree could not be loaded"));
  EXPECT_EQ(cReason_getCode(), cReasonCode_unsupported);
  EXPECT_STREQ(cReason_getText(), "##CG at offset 0x1a8: sample-reduction link present");
  cReason_clear();
  // After a clear the slot accepts a reason again.
  cReason_set(cReasonCode_io, "second");
  EXPECT_STREQ(cReason_getText(), "second");
  cReason_clear();
}

// The other thread must see an empty slot although this one has set a reason, and must leave this
// one's untouched.
TEST(Reason, EachThreadHasItsOwnSlot) {
  cReason_clear();
  cReason_set(cReasonCode_limit, "here");
  std::string seen = "unset";
  // Joining before the comparison makes the write to seen visible here. Its start value "unset"
  // would remain if the thread had not run.
  std::thread([&] { seen = cReason_getText(); }).join();
  EXPECT_EQ(seen, "");
  EXPECT_STREQ(cReason_getText(), "here");
  cReason_clear();
}

// Texts longer than the record are cut to cReason_textSize - 1 characters, leaving room for the
// terminating null.
TEST(Reason, LongTextsAreCutAndRecordsFormatAlone) {
  cReason record;
  // Formats into the caller's own record and does not go through the thread's slot.
  cReason_format(&record, cReasonCode_limit, "%s", std::string(1000, 'x').c_str());
  EXPECT_EQ(record.code, cReasonCode_limit);
  EXPECT_EQ(std::string(record.text), std::string(cReason_textSize - 1, 'x'));
  cReason_clear();
  cReason_setBlock(cReasonCode_malformed, "##DZ", 4096, "%s", std::string(1000, 'y').c_str());
  // The block prefix counts towards the same limit, so the 1000 letters lose more than they would
  // alone. Offset 4096 is written in hex as 0x1000.
  EXPECT_EQ(std::string(cReason_getText()).rfind("##DZ at offset 0x1000: yyy", 0), 0u);
  EXPECT_EQ(std::string(cReason_getText()).size(), cReason_textSize - 1u);
  cReason_clear();
}

// The backslash is escaped too, as \x5c, so that a real backslash in the input cannot be taken for
// the start of an escape.
TEST(Reason, EscapeKeepsPrintableAsciiAndQuotesEverythingElse) {
  char out[64];
  EXPECT_STREQ(cReason_escape(out, sizeof out, "##CG", 4), "##CG");
  EXPECT_STREQ(cReason_escape(out, sizeof out, "\x1f\x8b\xff\\a\n", 6),
               "\\x1f\\x8b\\xff\\x5ca\\x0a");
  // Never a partial escape at the end of a small buffer.
  EXPECT_STREQ(cReason_escape(out, 7, "a\xff\xfe", 3), "a\\xff");
  // A null input with a nonzero length still gives a string back, not a null pointer.
  EXPECT_STREQ(cReason_escape(out, sizeof out, nullptr, 3), "");
}

std::vector<unsigned char> bytesOf(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// An image that cMdf_open must refuse, with the code and the complete text it has to leave.
struct RefusedImage {
  const char* name;
  MdfImage image;
  cReasonCode code;
  std::string text;  // the whole reason
};

// Replaces the whole image with the given bytes, for inputs that are no MDF file at all.
MdfImage withBytes(const std::string& text) {
  MdfImage image;
  image.bytes = bytesOf(text);
  return image;
}

// Starts from a valid minimal image and overwrites only the version, both as text at offset 8 and
// as the number 330 at offset 28, so nothing else can cause the refusal.
MdfImage mdf3() {
  MdfImage image;
  image.minimal();
  image.raw(8, "3.30    ", 8).put<uint16_t>(28, 330);
  return image;
}

// Header block's first file history links to `target`.
MdfImage historyAt(uint64_t target) {
  MdfImage image;
  return image.id().hd({0, target, 0, 0, 0, 0});
}

// Most images place one faulty block at offset 256 and reach it through the file history link,
// which is why their texts name offset 0x100.
std::vector<RefusedImage> refusedImages() {
  std::vector<RefusedImage> cases;
  cases.push_back({"empty", MdfImage(), cReasonCode_notMdf,
                   "no MDF identification block at offset 0: the input is empty"});
  cases.push_back({"short", withBytes("MDF 4.10"), cReasonCode_notMdf,
                   "no MDF identification block at offset 0: the input holds only 8 bytes"});
  // The length 8 is passed because the bytes contain nulls, at which a plain literal would end.
  // The padding brings the input to 64 bytes, so it is not refused as too short first.
  cases.push_back(
      {"gzip", withBytes(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + std::string(56, 'z')),
       cReasonCode_notMdf,
       "no MDF identification block at offset 0: found gzip data (bytes 1f 8b 08 00 00 00 00 00)"});
  cases.push_back({"text", withBytes(std::string(64, 'a')), cReasonCode_notMdf,
                   "no MDF identification block at offset 0: found bytes 61 61 61 61 61 61 61 61 "
                   "(\"aaaaaaaa\")"});
  cases.push_back(
      {"mdf3", mdf3(), cReasonCode_version, "MDF 3 files are not supported (version 3.30)"});
  // A text block stands at offset 64, directly behind the identification block, where the header
  // block has to be.
  MdfImage noHeader;
  noHeader.id().text(64, std::string("hello\0", 6));
  cases.push_back({"no header block", noHeader, cReasonCode_malformed,
                   "##TX at offset 0x40: the header block (##HD) belongs here"});
  cases.push_back({"link past the end", historyAt(0x100000), cReasonCode_malformed,
                   "block at offset 0x100000: beyond the end of the file"});
  MdfImage unknownId = historyAt(256);
  unknownId.block(256, "##ZZ", 56, {0, 0});
  cases.push_back({"unknown id", unknownId, cReasonCode_malformed,
                   "block at offset 0x100: unknown block id \"##ZZ\" (bytes 23 23 5a 5a 00 00 00 "
                   "00)"});
  // This id is recognized but has no reader, so the code is unsupported; the unknown id above
  // counts as malformed.
  MdfImage notRead = historyAt(256);
  notRead.block(256, "##LD", 56, {0, 0});
  cases.push_back({"MDF 4.2 block", notRead, cReasonCode_unsupported,
                   "block at offset 0x100: ##LD blocks are not read"});
  // The two bytes outside ASCII must arrive escaped, so that the reason stays printable.
  MdfImage badUtf8 = historyAt(256);
  badUtf8.block(256, "\xff\xfe#Z", 56, {0, 0});
  cases.push_back({"id that is no text", badUtf8, cReasonCode_malformed,
                   "block at offset 0x100: unknown block id \"\\xff\\xfe#Z\" (bytes ff fe 23 5a 00 "
                   "00 00 00)"});
  MdfImage tooShort = historyAt(256);
  tooShort.block(256, "##FH", 40, {0, 0});
  cases.push_back({"shorter than its kind", tooShort, cReasonCode_malformed,
                   "##FH at offset 0x100: length 40 is below the 56 bytes of the kind"});
  // Only the link count at byte 16 of the block is changed. Nine links need 24 + 9 * 8 = 96 bytes,
  // more than the 56 the block declares.
  MdfImage linksOverflow = historyAt(256);
  linksOverflow.block(256, "##FH", 56, {0, 0}).put<uint64_t>(256 + 16, 9);
  cases.push_back({"links beyond the length", linksOverflow, cReasonCode_malformed,
                   "##FH at offset 0x100: length 56 cannot hold its 9 links"});
  // The block's next link holds its own offset, the shortest possible cycle.
  MdfImage cycle = historyAt(256);
  cycle.fh(256, 256, 0);
  cases.push_back({"history chain into itself", cycle, cReasonCode_malformed,
                   "block at offset 0x100: its links form a cycle"});
  // Three links fit into the 64 bytes, as 24 + 3 * 8 = 48, so it is the count that is refused and
  // not the length.
  MdfImage wrongLinkCount = historyAt(256);
  wrongLinkCount.block(256, "##FH", 64, {0, 0, 0});
  cases.push_back({"link count of another version", wrongLinkCount, cReasonCode_unsupported,
                   "##FH at offset 0x100: 3 links where the reader knows 2"});
  // The length field at byte 8 claims 100 bytes while the image ends sooner. This is reported as
  // an io failure, not as a malformed block.
  MdfImage cutShort = historyAt(256);
  cutShort.text(256, "Hello").put<uint64_t>(256 + 8, 100);
  cases.push_back({"block cut short", cutShort, cReasonCode_io,
                   "##TX at offset 0x100: its 100 bytes run past the end of the file"});
  // The first data group link leads to a text block. The block is sound in itself but does not
  // belong in that chain.
  MdfImage wrongChain;
  wrongChain.id().hd({256, 0, 0, 0, 0, 0}).text(256, std::string("x\0", 2));
  cases.push_back({"chain of another kind", wrongChain, cReasonCode_malformed,
                   "##TX at offset 0x100: in a chain of ##DG blocks"});
  return cases;
}

// The stale reason shows that opening clears the slot: as the first reason wins, it would
// otherwise hide the real one.
TEST(Reason, RefusedFilesSayWhy) {
  for (const RefusedImage& c : refusedImages()) {
    cReason_set(cReasonCode_io, "stale reason of an earlier call");
    OpenFile open(c.image);
    EXPECT_EQ(open.file, nullptr) << c.name;
    EXPECT_EQ(cReason_getCode(), c.code) << c.name << ": " << cReason_getText();
    EXPECT_EQ(std::string(cReason_getText()), c.text) << c.name;
  }
}

// A successful open also has to clear what an earlier call left, so a code other than none can be
// taken as belonging to the last open.
TEST(Reason, AnOpenedFileLeavesNoReason) {
  MdfImage image;
  image.minimal();
  cReason_set(cReasonCode_io, "stale reason of an earlier call");
  OpenFile open(image);
  ASSERT_NE(open.file, nullptr);
  EXPECT_EQ(cReason_getCode(), cReasonCode_none);
}

// Here text is only the beginning of the reason, unlike in RefusedImage.
struct RefusedContainer {
  const char* file;
  cReasonCode code;
  const char* text;
};

// Opens a container by the kind in its header; what is not encrypted goes to the compressed
// reader. The password is wrong on purpose, so the intact ec_ok.gfe is refused at its
// authentication tag.
cIO_s* openContainer(container_test::SpanStream* input) {
  cGenericFileHeader header;
  if (!cGenericFile_readHeader(input->io(), &header)) return nullptr;
  if (header.kind == cGenericFile_kindEncrypted) {
    return cGenericFile_encrypted_open(input->io(), &header, "wrong", 5);
  }
  return cGenericFile_compressed_open(input->io(), &header);
}

TEST(Reason, RefusedContainersSayWhy) {
  const RefusedContainer cases[] = {
      {"cc_flip_data.gfc", cReasonCode_checksum, "compressed container: footer CRC "},
      {"cc_footer_missing.gfc", cReasonCode_checksum, "compressed container: no CRC footer"},
      {"cc_version_2.gfc", cReasonCode_container,
       "compressed container: version 2 or flags not read"},
      {"cc_window_zero.gfc", cReasonCode_decompress, "compressed container: data does not decode"},
      {"cc_short_fields.gfc", cReasonCode_malformed,
       "compressed container: the file ends in its fields"},
      {"ec_ok.gfe", cReasonCode_decrypt,
       "encrypted container: the authentication tag does not match (wrong password or damaged "
       "file)"},
      {"ec_40_bytes.gfe", cReasonCode_malformed, "encrypted container: parameters cut short"},
  };
  for (const RefusedContainer& c : cases) {
    const container_test::Bytes bytes = container_test::readFixture(c.file);
    container_test::SpanStream input(bytes);
    cReason_set(cReasonCode_io, "stale reason of an earlier call");
    EXPECT_EQ(openContainer(&input), nullptr) << c.file;
    EXPECT_EQ(cReason_getCode(), c.code) << c.file << ": " << cReason_getText();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. What follows the prefix, such as the text after "footer CRC ", is left open.
    EXPECT_EQ(std::string(cReason_getText()).rfind(c.text, 0), 0u)
        << c.file << ": " << cReason_getText();
  }
}

}  // namespace
