/*
 * Runs file streams against real files and checks open modes, seeks, alternating transfers, saved
 * locations, copying and a failing close. The fixture gives each test its own temporary directory
 * and deletes the paths handed out by pathFor afterwards. Test data come from countingBytes, whose
 * first bytes equal their index, so a byte that was read shows the position it came from. Where a
 * test inspects a written file through bytesIn, it resets the stream first, since buffered bytes
 * may reach the file only on close.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "stream_helpers.h"
#include "velquin/cIO.h"

namespace {

using test_streams::contentOf;
using test_streams::countingBytes;
using test_streams::memoryWith;
using test_streams::StreamPtr;

class FileStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/velquin-io-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first. A file created without pathFor
    // is not on this list and would keep the directory alive.
    for (const std::string& path : created_) std::remove(path.c_str());
    rmdir(directory_.c_str());
  }

  std::string fileWith(const std::vector<unsigned char>& bytes, const char* name = "data") {
    const std::string path = pathFor(name);
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string pathFor(const char* name) {
    created_.push_back(directory_ + "/" + name);
    // Returned by value, because later calls may reallocate the vector that holds the strings.
    return created_.back();
  }
  static std::vector<unsigned char> bytesIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator delivers raw bytes without skipping whitespace, and the empty braces
    // make the end iterator.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }

  std::string directory_;
  std::vector<std::string> created_;
};

struct ModeCase {
  const char* name;
  int mode;
  // An operation the mode lacks must answer -2, the result for a missing operation, and leave the
  // position alone.
  bool canRead;
  bool canWrite;
};

class FileModes : public FileStream, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FileModes, OfferOnlyTheirOperations) {
  const ModeCase& c = GetParam();
  const std::string path = fileWith(countingBytes(10));
  StreamPtr stream(cIO_file_open(path.c_str(), c.mode));
  ASSERT_NE(stream, nullptr);
  unsigned char buffer[2] = {0xAB, 0xCD};
  EXPECT_EQ(cIO_read(stream.get(), buffer, 2), c.canRead ? 2 : -2);
  EXPECT_EQ(cIO_tell(stream.get()), c.canRead ? 2 : 0);
  EXPECT_EQ(cIO_write(stream.get(), buffer, 2), c.canWrite ? 2 : -2);
  // Both transfers share one position: ReadWrite ends at 4, while Read and Write each end at 2.
  EXPECT_EQ(cIO_tell(stream.get()), (c.canRead ? 2 : 0) + (c.canWrite ? 2 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FileModes,
    ::testing::Values(ModeCase{"Read", cIO_file_modeRead, true, false},
                      ModeCase{"Write", cIO_file_modeWrite, false, true},
                      ModeCase{"ReadWrite", cIO_file_modeReadWrite, true, true}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

TEST_F(FileStream, OpenRefusals) {
  const std::string path = fileWith(countingBytes(4));
  // Built by hand instead of through pathFor, as no file is expected there to delete.
  const std::string missing = directory_ + "/missing";
  EXPECT_EQ(cIO_file_open(nullptr, cIO_file_modeRead), nullptr);
  // 3 and -1 lie outside the defined modes and are refused although the file exists.
  EXPECT_EQ(cIO_file_open(path.c_str(), 3), nullptr);
  EXPECT_EQ(cIO_file_open(path.c_str(), -1), nullptr);
  EXPECT_EQ(cIO_file_open(missing.c_str(), cIO_file_modeRead), nullptr);
  EXPECT_EQ(cIO_file_open(missing.c_str(), cIO_file_modeReadWrite), nullptr);
  EXPECT_EQ(access(missing.c_str(), F_OK), -1);  // neither mode creates it
}

TEST_F(FileStream, WriteModeTruncatesAndReadWriteKeeps) {
  const std::string path = fileWith(countingBytes(10));
  const unsigned char byte = 0xEE;
  StreamPtr update(cIO_file_open(path.c_str(), cIO_file_modeReadWrite));
  ASSERT_EQ(cIO_write(update.get(), &byte, 1), 1);
  // Closing pushes the written byte to disk before bytesIn opens the path separately.
  update.reset();
  std::vector<unsigned char> expected = countingBytes(10);
  // Read-write mode starts at position 0 and replaces one byte; the other nine stay.
  expected[0] = 0xEE;
  EXPECT_EQ(bytesIn(path), expected);
  StreamPtr write(cIO_file_open(path.c_str(), cIO_file_modeWrite));
  ASSERT_EQ(cIO_write(write.get(), &byte, 1), 1);
  write.reset();
  EXPECT_EQ(bytesIn(path), std::vector<unsigned char>{0xEE});
}

TEST_F(FileStream, ReadsToTheEnd) {
  // The temporary path string lives until the end of the full expression, so the pointer from
  // c_str is valid during the open.
  StreamPtr stream(cIO_file_open(fileWith(countingBytes(10)).c_str(), cIO_file_modeRead));
  unsigned char buffer[16];
  // Asking for 16 of 10 bytes gives a short count, and the next read gives 0, so reaching the end
  // is not an error.
  EXPECT_EQ(cIO_read(stream.get(), buffer, sizeof buffer), 10);
  EXPECT_EQ(cIO_read(stream.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(cIO_tell(stream.get()), 10);
}

struct FileSeekCase {
  const char* name;
  int64_t offset;
  // 0 counts from the start, 1 from the current position and 2 from the end. Kept as int so that a
  // case can pass the invalid origin 3.
  int origin;
  int64_t expected;  // the stream stands at 4 of 10 bytes
  int nextByte;      // what a read then delivers, -1 for nothing
};

class FileSeek : public FileStream, public ::testing::WithParamInterface<FileSeekCase> {};

TEST_P(FileSeek, LandsOrRefuses) {
  const FileSeekCase& c = GetParam();
  StreamPtr stream(cIO_file_open(fileWith(countingBytes(10)).c_str(), cIO_file_modeRead));
  unsigned char byte = 0;
  ASSERT_EQ(cIO_seek(stream.get(), 4, cIO_seekDirection_start), 4);
  EXPECT_EQ(cIO_seek(stream.get(), c.offset, static_cast<cIO_seekDirection_t>(c.origin)),
            c.expected);
  // A refused seek must not move the stream. From 4, Current with -3 lands on 1 and End with -2
  // lands on 8, while Negative stays at 4 and then reads byte 4.
  EXPECT_EQ(cIO_tell(stream.get()), c.expected < 0 ? 4 : c.expected);
  // Seeking to 20 in a 10-byte file succeeds, but a read there delivers nothing.
  EXPECT_EQ(cIO_read(stream.get(), &byte, 1), c.nextByte < 0 ? 0 : 1);
  if (c.nextByte >= 0) {
    EXPECT_EQ(byte, c.nextByte);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Origins, FileSeek,
    ::testing::Values(FileSeekCase{"SamePlace", 4, 0, 4, 4}, FileSeekCase{"Start", 7, 0, 7, 7},
                      FileSeekCase{"Current", -3, 1, 1, 1}, FileSeekCase{"End", -2, 2, 8, 8},
                      FileSeekCase{"PastTheEnd", 20, 0, 20, -1},
                      FileSeekCase{"Negative", -1, 0, -1, 4},
                      FileSeekCase{"BadOrigin", 0, 3, -1, 4}),
    [](const ::testing::TestParamInfo<FileSeekCase>& info) { return info.param.name; });

TEST_F(FileStream, SeekBackAfterReadingReachesTheFile) {
  StreamPtr stream(cIO_file_open(fileWith(countingBytes(10)).c_str(), cIO_file_modeRead));
  unsigned char pair[2] = {};
  ASSERT_EQ(cIO_seek(stream.get(), 5, cIO_seekDirection_start), 5);
  ASSERT_EQ(cIO_read(stream.get(), pair, 2), 2);
  // The target equals that of the first seek, but the stream now stands at 7. Treating the seek as
  // already done would deliver 7 and 8 instead of 5 and 6.
  EXPECT_EQ(cIO_seek(stream.get(), 5, cIO_seekDirection_start), 5);
  ASSERT_EQ(cIO_read(stream.get(), pair, 2), 2);
  EXPECT_EQ(pair[0], 5);
  EXPECT_EQ(pair[1], 6);
}

// Reads and writes alternate on one FILE; every transfer must land where the
// stream says it is.
TEST_F(FileStream, ReadWriteAlternationKeepsPositions) {
  const std::string path = fileWith(countingBytes(10));
  StreamPtr stream(cIO_file_open(path.c_str(), cIO_file_modeReadWrite));
  unsigned char pair[2] = {};
  const unsigned char patch[2] = {0xA0, 0xA1};
  ASSERT_EQ(cIO_read(stream.get(), pair, 2), 2);
  // C stdio demands a flush or a repositioning when one FILE switches between reading and writing;
  // no seek is made here, so the stream has to take care of it.
  ASSERT_EQ(cIO_write(stream.get(), patch, 2), 2);
  ASSERT_EQ(cIO_read(stream.get(), pair, 2), 2);
  // The first read took bytes 0 and 1 and the write covered 2 and 3, so this read starts at 4.
  EXPECT_EQ(pair[0], 4);
  ASSERT_EQ(cIO_seek(stream.get(), 8, cIO_seekDirection_start), 8);
  ASSERT_EQ(cIO_write(stream.get(), patch, 2), 2);
  stream.reset();
  EXPECT_EQ(bytesIn(path), (std::vector<unsigned char>{0, 1, 0xA0, 0xA1, 4, 5, 6, 7, 0xA0, 0xA1}));
}

TEST_F(FileStream, SizeAndLocationsKeepThePosition) {
  StreamPtr stream(cIO_file_open(fileWith(countingBytes(10)).c_str(), cIO_file_modeRead));
  unsigned char buffer[4];
  ASSERT_EQ(cIO_read(stream.get(), buffer, 4), 4);
  // Finding the size must not disturb the position, which is still 4 on the next line.
  EXPECT_EQ(cIO_getSize(stream.get()), 10);
  EXPECT_EQ(cIO_tell(stream.get()), 4);
  uint64_t saved = 0;
  ASSERT_TRUE(cIO_pushLocation(stream.get(), &saved));
  ASSERT_EQ(cIO_read(stream.get(), buffer, 4), 4);
  // The saved location is 4 and the read in between moved the stream to 8, so pop has to seek
  // back.
  EXPECT_TRUE(cIO_popLocation(stream.get(), &saved));
  EXPECT_EQ(cIO_tell(stream.get()), 4);
  EXPECT_FALSE(cIO_pushLocation(stream.get(), nullptr));
  EXPECT_FALSE(cIO_popLocation(stream.get(), nullptr));
}

TEST(Locations, PopFailsWhenTheSeekLandsElsewhere) {
  StreamPtr memory = memoryWith(countingBytes(4));  // refuses targets above 4
  const uint64_t unreachable = 100;
  // Pop reports success only if the seek arrives at the saved location; here the memory stream
  // refuses 100.
  EXPECT_FALSE(cIO_popLocation(memory.get(), &unreachable));
}

// Counts the writes that reach a memory stream.
struct WriteCounter {
  // Must stay the first member, because countWrite casts the cIO_s pointer back to the whole
  // WriteCounter.
  cIO_s io;
  cIO_s* inner;
  std::vector<uint64_t> writes;
};
int64_t countWrite(cIO_s* s, const void* data, uint64_t length) {
  WriteCounter* counter = reinterpret_cast<WriteCounter*>(s);
  // Records the requested length before forwarding, so the list shows how the copy was cut up.
  counter->writes.push_back(length);
  return cIO_write(counter->inner, data, length);
}
// Only the write slot is filled: the copy must manage without reading, seeking or asking the
// position of its destination.
const cIO_vtable_t kCounterTable = {nullptr, countWrite, nullptr, nullptr, nullptr};

TEST_F(FileStream, CatCopiesTheRestInChunks) {
  const std::vector<unsigned char> bytes = countingBytes(10000);
  StreamPtr source(cIO_file_open(fileWith(bytes).c_str(), cIO_file_modeRead));
  StreamPtr memory(cIO_memoryAlloc_ctor());
  WriteCounter destination{{&kCounterTable}, memory.get(), {}};
  cIO_cat(source.get(), &destination.io);
  // 4096 + 4096 + 1808 = 10000; a trailing write of 0 bytes would add a fourth entry and fail the
  // comparison.
  EXPECT_EQ(destination.writes, (std::vector<uint64_t>{4096, 4096, 1808}));
  EXPECT_EQ(contentOf(memory.get()), bytes);
}

// fclose flushes the pending byte into /dev/full and fails: the failure is
// reported and the stream record is still released (checked by the leak
// checker of the sanitized build).
TEST(FileClose, FailingCloseIsReportedAndReleases) {
  // Held as a raw pointer because the test needs the result of cIO_close, which StreamPtr would
  // discard.
  cIO_s* stream = cIO_file_open("/dev/full", cIO_file_modeWrite);
  if (!stream) GTEST_SKIP() << "/dev/full is not available";
  const unsigned char byte = 1;
  // The write itself succeeds because the byte only reaches the buffer; the full device shows up
  // at close.
  ASSERT_EQ(cIO_write(stream, &byte, 1), 1);
  EXPECT_NE(cIO_close(stream), 0);
}

}  // namespace
