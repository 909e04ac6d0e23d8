// Which streams lend their bytes in place, and that what they lend is what a
// read at the same position gives, without moving the stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "stream_helpers.h"
#include "velquin/cIO_buffer.h"
#include "velquin/cIO_memoryView.h"
#include "velquin/cIO_view.h"

namespace {

using test_streams::countingBytes;
using test_streams::memoryWith;
using test_streams::StreamPtr;

// Ten bytes equal to their own index. They live as long as the program, so a stream built directly
// on this memory can't outlive it.
const std::vector<unsigned char> kBytes = countingBytes(10);

// A file holding kBytes, removed with the fixture.
class ViewedStream : public ::testing::Test {
 protected:
  // mkstemp creates the file and puts its real name in the pattern. The descriptor is closed at
  // once because the content is written by name, and the temporary ofstream closes at the end of
  // its statement, so the bytes are in the file before a test opens it.
  void SetUp() override {
    char pattern[] = "/tmp/velquin-view-XXXXXX";
    const int descriptor = mkstemp(pattern);
    ASSERT_GE(descriptor, 0);
    close(descriptor);
    path_ = pattern;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(kBytes.data()),
               static_cast<std::streamsize>(kBytes.size()));
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

struct ViewCase {
  const char* name;
  bool lends;
  // A function rather than a ready stream, because the file exists only once SetUp has run, after
  // the cases were built. Kinds that need no file ignore the path.
  std::function<StreamPtr(const std::string& path)> open;
};

// The parameter interface is added on its own since ViewedStream is already a testing::Test.
class StreamViews : public ViewedStream, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(StreamViews, LendWhatAReadGivesOrNothing) {
  const ViewCase& c = GetParam();
  StreamPtr stream = c.open(path_);
  ASSERT_NE(stream, nullptr);
  // The stream stands at 2 while the view is asked for offset 3, so a view that followed the
  // stream's position, or moved it, would be noticed.
  ASSERT_EQ(cIO_seek(stream.get(), 2, cIO_seekDirection_start), 2);
  // A value no case expects, so the zero checked below must have been written by the call.
  uint64_t available = 99;
  const uint8_t* bytes = cIO_view(stream.get(), 3, &available);
  if (!c.lends) {
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(available, 0u);
  } else {
    ASSERT_NE(bytes, nullptr);
    // Everything from offset 3 to the end of the ten bytes is lent, not just a part of it.
    EXPECT_EQ(available, 7u);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + available),
              std::vector<unsigned char>(kBytes.begin() + 3, kBytes.end()));
  }
  // At or past the end there is nothing to lend.
  EXPECT_EQ(cIO_view(stream.get(), 10, &available), nullptr);
  EXPECT_EQ(available, 0u);
  // An end check that added something to this offset would wrap around and could take it for a
  // valid one.
  EXPECT_EQ(cIO_view(stream.get(), UINT64_MAX, &available), nullptr);
  // The stream stands where it stood.
  unsigned char byte = 0;
  EXPECT_EQ(cIO_tell(stream.get()), 2);
  ASSERT_EQ(cIO_read(stream.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 2);
}

// The buffer takes over the inner stream: release gives up the pointer and true makes the buffer
// close it.
StreamPtr inBuffer(StreamPtr inner) {
  return StreamPtr(cIO_bufferAlloc_ctor(inner.release(), true, 4));
}

// A file lends its bytes when opened for reading only, not when it is also open for writing. A
// buffer follows the stream beneath it: it lends over a mapped file or over another lending
// buffer, and lends nothing over a file open for writing.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamViews,
    ::testing::Values(
        ViewCase{"FileForReading", true,
                 [](const std::string& path) {
                   return StreamPtr(cIO_file_open(path.c_str(), cIO_file_modeRead));
                 }},
        ViewCase{"FileForReadingAndWriting", false,
                 [](const std::string& path) {
                   return StreamPtr(cIO_file_open(path.c_str(), cIO_file_modeReadWrite));
                 }},
        ViewCase{"MemoryView", true,
                 [](const std::string&) {
                   return StreamPtr(cIO_memoryView_ctor(kBytes.data(), kBytes.size()));
                 }},
        ViewCase{"Memory", true, [](const std::string&) { return memoryWith(kBytes); }},
        ViewCase{"BufferOverAMappedFile", true,
                 [](const std::string& path) {
                   return inBuffer(StreamPtr(cIO_file_open(path.c_str(), cIO_file_modeRead)));
                 }},
        ViewCase{"BufferOverBufferOverMemory", true,
                 [](const std::string&) { return inBuffer(inBuffer(memoryWith(kBytes))); }},
        ViewCase{"BufferOverAFileForReadingAndWriting", false,
                 [](const std::string& path) {
                   return inBuffer(StreamPtr(cIO_file_open(path.c_str(), cIO_file_modeReadWrite)));
                 }}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

// The count is set to 0 even when there is no stream, so a caller may rely on it without testing
// the pointer. Without a place for the count, nothing is lent even from a stream that could.
TEST(StreamView, NullArgumentsLendNothing) {
  StreamPtr stream = memoryWith(kBytes);
  uint64_t available = 5;
  EXPECT_EQ(cIO_view(nullptr, 0, &available), nullptr);
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(cIO_view(stream.get(), 0, nullptr), nullptr);
}

// An empty file has nothing to map; it still opens and reads as empty.
TEST(StreamView, EmptyFileOpensAndLendsNothing) {
  char pattern[] = "/tmp/velquin-view-XXXXXX";
  const int descriptor = mkstemp(pattern);
  ASSERT_GE(descriptor, 0);
  close(descriptor);
  StreamPtr stream(cIO_file_open(pattern, cIO_file_modeRead));
  // Removed while still open, which POSIX allows: the stream keeps its file, and nothing is left
  // behind if a later check fails.
  std::remove(pattern);
  ASSERT_NE(stream, nullptr);
  uint64_t available = 0;
  unsigned char byte = 0;
  EXPECT_EQ(cIO_view(stream.get(), 0, &available), nullptr);
  EXPECT_EQ(cIO_read(stream.get(), &byte, 1), 0);
}

}  // namespace

// A mapped file lends a few MiB at a time (mapped in ahead): asked again
// behind each lend, from any offset, the lends give the whole file once.
TEST(StreamView, LargeMappedFileLendsInPiecesThatCoverIt) {
  char pattern[] = "/tmp/velquin-view-XXXXXX";
  const int descriptor = mkstemp(pattern);
  ASSERT_GE(descriptor, 0);
  close(descriptor);
  // Several times the size of one lend, with 5 extra bytes so that the end falls inside a page.
  std::string content(9 * 1024 * 1024 + 5, '\0');
  // Runs almost like a counter but jumps from 42 to 44 at i = 43, so the content does not repeat
  // every 256 bytes and a piece shifted by that much would be noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  std::ofstream(pattern, std::ios::binary).write(content.data(), content.size());
  StreamPtr stream(cIO_file_open(pattern, cIO_file_modeRead));
  std::remove(pattern);
  ASSERT_NE(stream, nullptr);
  // The beginning, an offset that is not on a page boundary, and the last three bytes.
  for (uint64_t start : {uint64_t{0}, uint64_t{4097}, uint64_t{content.size() - 3}}) {
    std::string lent;
    int lends = 0;
    uint64_t available = 0;
    // The condition asks for the next piece and ends the loop when nothing is lent, which happens
    // at the end of the file. The step advances by the count just lent, so pieces can neither
    // overlap nor leave gaps.
    for (uint64_t at = start; const uint8_t* bytes = cIO_view(stream.get(), at, &available);
         at += available, ++lends) {
      // A lend of zero bytes would leave the offset unchanged and loop forever.
      ASSERT_GT(available, 0u);
      lent.append(reinterpret_cast<const char*>(bytes), available);
    }
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(lent, content.substr(start)) << start;
    // Starting near the front takes more than one lend; the last three bytes come in one.
    EXPECT_EQ(lends > 1, start == 0 || start == 4097) << start;
  }
}
