#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "velquin/zf_log.h"

namespace {

struct Record {
  int level;
  std::string line;     // buffer_begin .. write_pos
  std::string tag;      // tag_begin .. tag_end
  std::string message;  // message_begin .. write_pos
};

void collect(const zf_log_message* message, void* argument) {
  auto* records = static_cast<std::vector<Record>*>(argument);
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
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  emit();
  dup2(saved, STDERR_FILENO);
  close(saved);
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
  EXPECT_EQ(std::stoi(match[7]), getpid());
  EXPECT_EQ(std::stol(match[8]), syscall(SYS_gettid));
  EXPECT_GE(std::stoi(match[1]), 1);
  EXPECT_LE(std::stoi(match[1]), 12);
}

TEST_F(ZfLog, OutputLevelSuppressesStatementsBelowItWithoutEvaluatingArguments) {
  collect_with(ZF_LOG_PUT_MSG);
  zf_log_set_output_level(ZF_LOG_ERROR);
  int evaluated = 0;
  ZF_LOGW("warning %d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(records_.empty());
  ZF_LOGE("error %d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, ZF_LOG_ERROR);
  EXPECT_EQ(records_[0].line, "error 1");
}

}  // namespace
