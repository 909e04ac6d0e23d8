/*
 * Checks the stream that keeps its content in memory up to a threshold and moves it to a temporary
 * file once it grows past that. The tests write through the ordinary stream calls, then ask the
 * stream where its content is and confirm this from outside through the TempDirectory, which lists
 * both the visible names and the files the process holds open there. Both views are needed because
 * the temporary file has no name in the directory while it is in use.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "stream_helpers.h"
#include "velquin/cIO_spill.h"

namespace {

using test_streams::contentOf;
using test_streams::countingBytes;
using test_streams::StreamPtr;

// A fresh directory of its own, removed (it must be empty) at the end.
class TempDirectory {
 public:
  TempDirectory() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used when it is set and not empty, otherwise /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velquin-spill-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable memory,
    // and the pattern is the real path afterwards.
    path_ = ::mkdtemp(&pattern[0]) ? pattern : "";
  }
  ~TempDirectory() {
    // rmdir removes only an empty directory, so a file left behind would keep the directory on
    // disk.
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // A directory that can't be opened gives the same empty list as one without entries.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    DIR* dir = ::opendir(path_.c_str());
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    ::closedir(dir);
    return found;
  }

  // The files this process holds open in the directory, by their link text,
  // with their permission bits.
  std::map<std::string, unsigned> heldFiles() const {
    std::map<std::string, unsigned> held;
    // Each entry here is a link from an open descriptor to its file, which finds files that no
    // longer have a name in any directory.
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return held;
    while (const dirent* entry = ::readdir(fds)) {
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      char target[4096];
      // readlink does not terminate the text, so its length is taken from the result. The entries
      // "." and ".." are not links, fail here and are skipped.
      const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string text(target, static_cast<size_t>(length));
      struct stat status;
      // A match at position 0 makes this a prefix test, and the added slash keeps out a sibling
      // directory whose name merely begins the same. stat goes through the descriptor link, so it
      // also works for a deleted file.
      if (text.rfind(path_ + "/", 0) == 0 && ::stat(link.c_str(), &status) == 0) {
        held[text] = status.st_mode & 0777;
      }
    }
    ::closedir(fds);
    return held;
  }

 private:
  std::string path_;
};

struct SpillCase {
  // The largest number of bytes that may stay in memory.
  uint64_t threshold;
  size_t size;
  // Bytes handed over per write; the last write may be shorter.
  size_t piece;
  bool onDisk;
};

class SpillWrites : public ::testing::TestWithParam<SpillCase> {};

// Whatever the threshold and the write pattern, the content reads back as
// written, and only content past the threshold leaves memory.
TEST_P(SpillWrites, ContentSurvivesTheMoveToDisk) {
  const SpillCase c = GetParam();
  TempDirectory directory;
  StreamPtr stream(cIO_spill_ctor(c.threshold, directory.path().c_str()));
  ASSERT_TRUE(stream);
  const std::vector<unsigned char> bytes = countingBytes(c.size);
  for (size_t at = 0; at < bytes.size(); at += c.piece) {
    const size_t n = std::min(c.piece, bytes.size() - at);
    ASSERT_EQ(cIO_write(stream.get(), bytes.data() + at, n), static_cast<int64_t>(n));
    // Holds after every write, not just at the end: a write that would cross the threshold must
    // not leave the excess in memory.
    EXPECT_LE(cIO_spill_memoryBytes(stream.get()), c.threshold);
  }
  EXPECT_EQ(cIO_tell(stream.get()), static_cast<int64_t>(c.size));
  EXPECT_EQ(cIO_spill_onDisk(stream.get()), c.onDisk);
  EXPECT_EQ(cIO_getSize(stream.get()), static_cast<int64_t>(c.size));
  EXPECT_EQ(contentOf(stream.get()), bytes);
  // On disk means one open file, yet the directory listing stays empty.
  EXPECT_EQ(directory.heldFiles().size(), c.onDisk ? 1u : 0u);
  EXPECT_TRUE(directory.names().empty());

  // Random access: overwrite in the middle, read a piece across it.
  if (c.size >= 100) {
    // The three marks replace 50, 51 and 52 and leave the position at 53. Four back is 49, so the
    // five bytes read are 49, the marks and 53, which shows that the neighbours were not touched.
    const unsigned char mark[3] = {0xEE, 0xEF, 0xF0};
    ASSERT_EQ(cIO_seek(stream.get(), 50, cIO_seekDirection_start), 50);
    ASSERT_EQ(cIO_write(stream.get(), mark, 3), 3);
    ASSERT_EQ(cIO_seek(stream.get(), -4, cIO_seekDirection_current), 49);
    unsigned char back[5];
    ASSERT_EQ(cIO_read(stream.get(), back, 5), 5);
    EXPECT_EQ(std::vector<unsigned char>(back, back + 5),
              (std::vector<unsigned char>{49, 0xEE, 0xEF, 0xF0, 53}));
  }
  // Closed here rather than at the end of the scope, so the check below sees the file gone and the
  // directory can be removed.
  stream.reset();
  EXPECT_TRUE(directory.heldFiles().empty());
}

// The threshold is inclusive: 5000 bytes stay in memory at 5000 and move at 4999. With threshold
// 100 and pieces of 33, the move comes at the fourth write, from 99 to 132 bytes. With threshold
// 10000 the first piece of 65536 is already too large. Threshold 0 with nothing written creates no
// file.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, SpillWrites,
    ::testing::Values(SpillCase{1 << 20, 5000, 7, false}, SpillCase{5000, 5000, 5000, false},
                      SpillCase{4999, 5000, 5000, true}, SpillCase{100, 5000, 33, true},
                      SpillCase{0, 5000, 4096, true}, SpillCase{0, 0, 1, false},
                      SpillCase{10000, 300000, 65536, true}));

TEST(Spill, TemporaryFileIsAnonymousPrivateAndGoesWithTheStream) {
  TempDirectory directory;
  StreamPtr stream(cIO_spill_ctor(0, directory.path().c_str()));
  const unsigned char byte = 1;
  ASSERT_EQ(cIO_write(stream.get(), &byte, 1), 1);
  const auto held = directory.heldFiles();
  ASSERT_EQ(held.size(), 1u);
  // Readable and writable by the owner only.
  EXPECT_EQ(held.begin()->second, 0600u);
  // Linux appends this to the link text of an open file whose name has been removed.
  EXPECT_NE(held.begin()->first.find("(deleted)"), std::string::npos);
  EXPECT_TRUE(directory.names().empty());
  stream.reset();
  EXPECT_TRUE(directory.heldFiles().empty());
}

// As with the memory stream, seeking past the end from the end makes the
// content that long, zero-filled; from the start it only moves the position.
TEST(Spill, SeekingBeyondTheEnd) {
  // The large threshold keeps everything in memory; with 8, the three bytes start in memory and
  // the growth to 16 moves them to disk, so a seek alone can cause the move.
  for (const uint64_t threshold : {uint64_t{1} << 20, uint64_t{8}}) {
    TempDirectory directory;
    StreamPtr stream(cIO_spill_ctor(threshold, directory.path().c_str()));
    const unsigned char three[3] = {7, 8, 9};
    ASSERT_EQ(cIO_write(stream.get(), three, 3), 3);
    // Only moves the position: had the content grown to 20, the seek below would end at 33 instead
    // of 3 + 13 = 16.
    EXPECT_EQ(cIO_seek(stream.get(), 20, cIO_seekDirection_start), 20);
    unsigned char out[4];
    EXPECT_EQ(cIO_read(stream.get(), out, sizeof out), 0);
    EXPECT_EQ(cIO_seek(stream.get(), 13, cIO_seekDirection_end), 16);
    EXPECT_EQ(cIO_spill_onDisk(stream.get()), threshold < 16);
    std::vector<unsigned char> expected(16, 0);
    std::copy(three, three + 3, expected.begin());
    EXPECT_EQ(contentOf(stream.get()), expected);
    EXPECT_EQ(cIO_seek(stream.get(), -1, cIO_seekDirection_start), -1);
    EXPECT_EQ(cIO_seek(stream.get(), 0, static_cast<cIO_seekDirection_t>(7)), -1);
  }
}

TEST(Spill, DirectoryThatCannotTakeTheFileFailsTheWriteWithAReason) {
  const std::string missing = "/nonexistent-velquin-directory";
  StreamPtr stream(cIO_spill_ctor(4, missing.c_str()));
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_STREQ(cIO_spill_error(stream.get()), "");
  // Four bytes just fit the threshold of 4, so the missing directory goes unnoticed until the next
  // write needs a file.
  ASSERT_EQ(cIO_write(stream.get(), bytes, 4), 4);
  EXPECT_EQ(cIO_write(stream.get(), bytes + 4, 4), -1);
  EXPECT_EQ(std::string(cIO_spill_error(stream.get())),
            "could not create a temporary file in " + missing + ": No such file or directory");
  // What was written stays readable.
  EXPECT_EQ(contentOf(stream.get()), (std::vector<unsigned char>{1, 2, 3, 4}));
}

}  // namespace
