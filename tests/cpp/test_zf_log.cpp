/*
 * Checks the logger by sending statements to a sink that keeps them, or to standard error caught
 * through a pipe. The logger's settings are process-wide, so the fixture saves them before a test
 * and puts them back afterwards. A test first picks the parts of a line it wants by a mask, then
 * logs, then compares the collected records. The memory dump tests also work out how many bytes
 * fit on a line, and the last test logs from several threads at once.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "velquin/zf_log.h"

namespace {

// Owns copies of the text, so records can be compared after the callback has returned.
struct Record {
  int level;
  std::string line;     // buffer_begin .. write_pos
  std::string tag;      // tag_begin .. tag_end
  std::string message;  // message_begin .. write_pos
};

// `argument` is the pointer given along with the callback when the sink was set up, and must point
// to a vector of records.
void collect(const zf_log_message* message, void* argument) {
  auto* records = static_cast<std::vector<Record>*>(argument);
  // The string constructor needs both ends of a range to have the same type, hence the cast of
  // `write_pos` for the message.
  records->push_back(
      {message->level, std::string(message->buffer_begin, message->write_pos),
       std::string(message->tag_begin, message->tag_end),
       std::string(message->message_begin, static_cast<const char*>(message->write_pos))});
}

// Every test leaves the process-wide settings as it found them.
class ZfLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = _zf_log_global_output_lvl;
    saved_format_ = _zf_log_global_format;
    saved_output_ = _zf_log_global_output;
    saved_prefix_ = _zf_log_tag_prefix;
  }
  // Runs after a failed assertion too, so an aborted test does not leave its sink behind, which
  // would point into a destroyed fixture.
  void TearDown() override {
    _zf_log_global_output_lvl = saved_level_;
    _zf_log_global_format = saved_format_;
    _zf_log_global_output = saved_output_;
    _zf_log_tag_prefix = saved_prefix_;
  }
  void collect_with(unsigned mask) { zf_log_set_output_v(mask, &records_, collect); }

  std::vector<Record> records_;

 private:
  int saved_level_ = 0;
  zf_log_layout saved_format_{};
  zf_log_sink saved_output_{};
  const char* saved_prefix_ = nullptr;
};

// Runs `emit` with file descriptor 2 redirected into a pipe and returns what
// was written there.
template <typename Emit>
std::string capture_stderr(Emit emit) {
  // `emit` finishes before anything is read, so its output has to fit into the pipe's buffer; a
  // larger one would block the write for good.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  emit();
  dup2(saved, STDERR_FILENO);
  close(saved);
  // With descriptor 2 put back, this is the last write end. Left open, the read loop would never
  // see the end of the pipe.
  close(fds[1]);
  std::string output;
  char chunk[256];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  return output;
}

TEST_F(ZfLog, DefaultOutputWritesOneFullLineToStandardError) {
  const std::string output = capture_stderr([] { ZF_LOGE("abc"); });
  std::smatch match;
  const std::regex layout(
      R"(^(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d) ( *\d+) ( *\d+) E abc\n$)");
  ASSERT_TRUE(std::regex_match(output, match, layout)) << output;
  EXPECT_EQ(match[7].length(), 5);
  // `std::stoi` skips the blanks that pad the number to five places.
  EXPECT_EQ(std::stoi(match[7]), getpid());
  EXPECT_EQ(std::stol(match[8]), syscall(SYS_gettid));
  EXPECT_GE(std::stoi(match[1]), 1);
  EXPECT_LE(std::stoi(match[1]), 12);
}

TEST_F(ZfLog, OutputLevelSuppressesStatementsBelowItWithoutEvaluatingArguments) {
  collect_with(ZF_LOG_PUT_MSG);
  zf_log_set_output_level(ZF_LOG_ERROR);
  int evaluated = 0;
  // The increment is the probe: had the suppressed statement evaluated its arguments, the next one
  // would print 2.
  ZF_LOGW("warning %d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(records_.empty());
  ZF_LOGE("error %d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, ZF_LOG_ERROR);
  EXPECT_EQ(records_[0].line, "error 1");
}

TEST_F(ZfLog, LevelLetterIsQuestionMarkOutsideVerboseToFatal) {
  collect_with(ZF_LOG_PUT_CTX | ZF_LOG_PUT_MSG);
  const struct {
    int level;
    char letter;
  } cases[] = {{-1, '?'}, {0, '?'}, {1, 'V'}, {2, 'D'}, {3, 'I'},
               {4, 'W'},  {5, 'E'}, {6, 'F'}, {7, '?'}};
  for (const auto& c : cases) {
    records_.clear();
    // Calls the function behind the macros, since they offer no way to pass levels such as -1 or
    // 7.
    _zf_log_write(c.level, nullptr, "abc");
    ASSERT_EQ(records_.size(), 1u) << c.level;
    const std::string& line = records_[0].line;
    ASSERT_GE(line.size(), 6u);
    // The text in front holds the time and the process and thread numbers, so just the last six
    // characters, such as " E abc", are compared.
    EXPECT_EQ(line.substr(line.size() - 6), std::string(" ") + c.letter + " abc") << c.level;
  }
}

TEST_F(ZfLog, TagPartJoinsPrefixAndTagWithADot) {
  collect_with(ZF_LOG_PUT_TAG | ZF_LOG_PUT_MSG);
  const struct {
    const char* prefix;
    const char* tag;
    const char* line;
    const char* tag_part;
  } cases[] = {
      {"P", "T", "P.T abc", "P.T"}, {"P", nullptr, "P abc", "P"}, {"P", "", "P abc", "P"},
      {nullptr, "T", "T abc", "T"}, {"", "T", "T abc", "T"},      {nullptr, nullptr, "abc", ""},
      {"", "", "abc", ""},
  };
  // Null and empty count the same. The dot appears when both parts are present, and with neither
  // the blank before the message goes as well.
  for (const auto& c : cases) {
    records_.clear();
    zf_log_set_tag_prefix(c.prefix);
    _zf_log_write(ZF_LOG_INFO, c.tag, "abc");
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].line, c.line);
    EXPECT_EQ(records_[0].tag, c.tag_part);
    EXPECT_EQ(records_[0].message, "abc");
  }
}

TEST_F(ZfLog, SourceLocationShowsFunctionBaseNameAndLine) {
  collect_with(ZF_LOG_PUT_SRC | ZF_LOG_PUT_MSG);
  // Both kinds of slash separate directories, so the base name starts after the last of either. A
  // null function, as in the next call, still leaves the "@".
  _zf_log_write_d("parse", "/a/b\\c/file.cpp", 42, ZF_LOG_ERROR, nullptr, "abc");
  _zf_log_write_d(nullptr, "file.cpp", 7, ZF_LOG_ERROR, nullptr, "abc");
  _zf_log_write(ZF_LOG_ERROR, nullptr, "abc");  // carries no location
  ASSERT_EQ(records_.size(), 3u);
  EXPECT_EQ(records_[0].line, "parse@file.cpp:42 abc");
  EXPECT_EQ(records_[1].line, "@file.cpp:7 abc");
  EXPECT_EQ(records_[2].line, "abc");
}

TEST_F(ZfLog, WithoutMessageBitOnlyThePrefixIsDelivered) {
  collect_with(ZF_LOG_PUT_TAG);
  const unsigned char data[4] = {1, 2, 3, 4};
  _zf_log_write_mem(ZF_LOG_ERROR, "T", data, sizeof data, "abc");
  ASSERT_EQ(records_.size(), 1u);
  // The blank after the tag stays, and the four data bytes add no dump lines, as those need the
  // message bit too.
  EXPECT_EQ(records_[0].line, "T ");
}

TEST_F(ZfLog, WithoutCallbackRecordsAreDiscarded) {
  zf_log_set_output_v(ZF_LOG_PUT_STD, nullptr, nullptr);
  const std::string output = capture_stderr([] { ZF_LOGE("abc"); });
  EXPECT_EQ(output, "");
}

TEST_F(ZfLog, LongRecordsAreCutAtTheEndOfTheBuffer) {
  const std::string long_text(600, 'x');
  collect_with(ZF_LOG_PUT_MSG);
  ZF_LOGE("%s", long_text.c_str());
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].line, long_text.substr(0, 510));

  // With the full prefix the whole line, end-of-line included, still fits.
  zf_log_set_output_v(ZF_LOG_PUT_STD, nullptr, zf_log_out_stderr_callback);
  zf_log_set_tag_prefix("prefix");
  const std::string output = capture_stderr(
      [&] { _zf_log_write_d("f", "g.c", 1, ZF_LOG_ERROR, "tag", "%s", long_text.c_str()); });
  // The prefix counts towards the same 510 characters as the message; the end-of-line is the
  // 511th.
  ASSERT_EQ(output.size(), 511u);
  EXPECT_EQ(output.back(), '\n');
  EXPECT_NE(output.find(" E prefix.tag f@g.c:1 xxx"), std::string::npos) << output;
}

TEST_F(ZfLog, MemoryDumpEmitsOneLinePerWidthAfterTheMessage) {
  collect_with(ZF_LOG_PUT_TAG | ZF_LOG_PUT_MSG);
  // The zero byte is appended as a character because inside a literal it would end the string.
  const std::string data =
      std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") + '\0' + "\x7f\xff\n";
  ASSERT_EQ(data.size(), 40u);
  _zf_log_write_mem(ZF_LOG_DEBUG, "T", data.data(), 40, "dump %d", 40);
  ASSERT_EQ(records_.size(), 3u);
  EXPECT_EQ(records_[0].line, "T dump 40");
  EXPECT_EQ(records_[1].line,
            "T 4142434445464748494a4b4c4d4e4f505152535455565758595a303132333435"
            "  ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  // The 8 bytes left after a line of 32 give 16 hex digits. Blanks stand in for the 24 missing
  // bytes, 48 of them, plus the 2 that separate the columns: 50. Unprintable bytes show as
  // question marks.
  EXPECT_EQ(records_[2].line, "T 36373839007fff0a" + std::string(50, ' ') + "6789????");
}

TEST_F(ZfLog, MemoryDumpNeedsAWholeLineOfRoom) {
  collect_with(ZF_LOG_PUT_MSG);
  const unsigned char data[3] = {0xde, 0xad, 0x41};
  // With only the (empty) message, 510 characters are free: 3 * 169 + 2 fit.
  const struct {
    unsigned width;
    size_t records;
  } cases[] = {{169, 2}, {170, 1}, {0, 1}, {0xFFFFFFFFu, 1}, {1, 4}};
  // A dump line takes two digits and one character per byte plus 2 blanks: width 169 needs 509 and
  // fits, 170 needs 512 and leaves the message alone. Width 1 gives the message and three lines.
  for (const auto& c : cases) {
    records_.clear();
    zf_log_set_mem_width(c.width);
    _zf_log_write_mem(ZF_LOG_DEBUG, nullptr, data, sizeof data, "%s", "");
    EXPECT_EQ(records_.size(), c.records) << c.width;
  }
  zf_log_set_mem_width(169);
  records_.clear();
  _zf_log_write_mem(ZF_LOG_DEBUG, nullptr, data, sizeof data, "%s", "");
  ASSERT_EQ(records_.size(), 2u);
  // 338 places for digits, 2 blanks and 3 characters make 343, so the text column starts at 340. A
  // short last line is padded in the digits but not in the text.
  EXPECT_EQ(records_[1].line.size(), 343u);
  EXPECT_EQ(records_[1].line.substr(0, 6), "dead41");
  EXPECT_EQ(records_[1].line.substr(340), "??A");

  records_.clear();
  _zf_log_write_mem(ZF_LOG_DEBUG, nullptr, nullptr, 3, "none");
  _zf_log_write_mem(ZF_LOG_DEBUG, nullptr, data, 0, "none");
  // Null data and a size of 0 each give the message without a dump.
  EXPECT_EQ(records_.size(), 2u);
}

TEST_F(ZfLog, AuxEntriesWriteToTheGivenTarget) {
  collect_with(ZF_LOG_PUT_MSG);
  // Four bytes a line split "abcde" into 4 and 1, and the short line is padded so that its text
  // column lines up.
  const zf_log_layout layout = {4};
  std::vector<Record> own;
  const zf_log_sink sink = {ZF_LOG_PUT_SRC | ZF_LOG_PUT_MSG, &own, collect};
  const zf_log_target target = {&layout, &sink};
  _zf_log_write_mem_aux_d("f", "x.c", 7, &target, ZF_LOG_INFO, nullptr, "abcde", 5, "m");
  _zf_log_write_aux(&target, ZF_LOG_INFO, nullptr, "plain %s", "aux");
  // The fixture's sink is still installed, so a record here would mean that the given target was
  // not used.
  EXPECT_TRUE(records_.empty());
  ASSERT_EQ(own.size(), 4u);
  EXPECT_EQ(own[0].line, "f@x.c:7 m");
  EXPECT_EQ(own[1].line, "f@x.c:7 61626364  abcd");
  EXPECT_EQ(own[2].line, "f@x.c:7 65        e");
  EXPECT_EQ(own[3].line, "plain aux");

  // The standard-error target ignores the installed sink.
  const std::string output =
      capture_stderr([] { _zf_log_write_aux(&_zf_log_stderr_spec, ZF_LOG_WARN, "t", "abc"); });
  EXPECT_TRUE(records_.empty());
  EXPECT_TRUE(
      std::regex_match(output, std::regex(R"(^\d\d-\d\d [0-9:.]{12} +\d+ +\d+ W t abc\n$)")))
      << output;
}

TEST_F(ZfLog, ConcurrentWritersGetTheCurrentLocalTime) {
  std::mutex guard;
  struct Sink {
    std::mutex* guard;
    std::vector<std::string> clocks;
  } sink{&guard, {}};
  // A lambda that captures nothing converts to a plain function pointer, so its state comes in
  // through `argument`. The callback runs on the logging threads, hence the lock. Skipping 6
  // characters passes over the month, the day and the blank.
  zf_log_set_output_v(ZF_LOG_PUT_CTX, &sink, [](const zf_log_message* message, void* argument) {
    auto* s = static_cast<Sink*>(argument);
    std::lock_guard<std::mutex> lock(*s->guard);
    s->clocks.emplace_back(message->buffer_begin + 6, 8);  // hh:mm:ss
  });
  auto clock_text = [] {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    return std::string(text);
  };
  // Taken before the first thread starts, as `after` is taken once all are joined, so the logged
  // times must lie between them. Fixed-width hh:mm:ss text sorts in order of time.
  const std::string before = clock_text();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) ZF_LOGI("tick");
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string after = clock_text();
  ASSERT_EQ(sink.clocks.size(), 8000u);
  for (const std::string& clock : sink.clocks) {
    // Same day assumed; a run across midnight would be a rare false alarm.
    ASSERT_LE(before, clock);
    ASSERT_LE(clock, after);
  }
}

}  // namespace
