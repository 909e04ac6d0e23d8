/*
 * Formats log records in a fixed stack buffer and passes each to an output callback. The
 * _zf_log_write variants only pack their arguments; write_record then adds the parts chosen by the
 * sink's mask, in the order context, tag, source and message, and deliver calls the callback. A
 * memory block follows as further records that reuse the same prefix. Layout, sink and tag prefix
 * are plain globals without a lock, so set them before other threads start logging.
 */
#include "velquin/zf_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

extern "C" {
// The write functions below do not consult this level, so filtering has to happen before they are
// called.
int _zf_log_global_output_lvl = 0;
zf_log_layout _zf_log_global_format = {32};
zf_log_sink _zf_log_global_output = {ZF_LOG_PUT_STD, nullptr, zf_log_out_stderr_callback};
const char* _zf_log_tag_prefix = nullptr;
}

namespace {

// A constant copy of the initial sink, so that _zf_log_stderr_spec still reaches standard error
// after the global output has been replaced.
const zf_log_sink kStderrSink = {ZF_LOG_PUT_STD, nullptr, zf_log_out_stderr_callback};
// Holds pointers rather than copies, so changes made by the setters apply to the next record.
const zf_log_target kGlobalTarget = {&_zf_log_global_format, &_zf_log_global_output};

// Bytes of the record buffer; the last two are kept free for the end-of-line
// a callback may add and for a terminating zero.
constexpr std::ptrdiff_t kBufferSize = 512;
// Text can thus fill 510 bytes at most, and the write position may then rest on the first reserved
// byte.
constexpr std::ptrdiff_t kBufferReserve = 2;

struct SourceLocation {
  const char* function;
  const char* file;
  unsigned line;
};

struct MemoryBlock {
  const void* data;
  unsigned size;
};

// ---------------------------------------------------------------------------
// Local time, cached per wall-clock second. Computing the broken-down time is
// the expensive part of the context, and within one second it never changes.
// The mode word guards the cache without a lock: bit 30 marks it stale, bit 31
// marks a writer at work, the low bits count the readers copying it.

constexpr uint32_t kCacheStale = 1u << 30;
constexpr uint32_t kCacheWriting = 1u << 31;

struct TimeCache {
  time_t seconds;
  struct tm local;
};

// Only to be read while counted as a reader in the mode word, and only to be written while holding
// the writing bit.
TimeCache g_time_cache;
// Starts out stale, so the first record computes the time and fills the cache.
std::atomic<uint32_t> g_time_cache_mode{kCacheStale};

bool copy_cached_time(time_t seconds, struct tm* local) {
  // A cheap look first, so that threads do not touch the reader count while the cache is unusable
  // anyway.
  if (g_time_cache_mode.load() & (kCacheStale | kCacheWriting)) return false;
  const uint32_t before = g_time_cache_mode.fetch_add(1);
  // A writer may have come in between the look and the increment, so the value from before the
  // increment is tested again. Once registered with both bits clear, no refill can start until
  // this reader leaves.
  if (!(before & (kCacheStale | kCacheWriting))) {
    if (g_time_cache.seconds == seconds) {
      *local = g_time_cache.local;
      g_time_cache_mode.fetch_sub(1);
      return true;
    }
    // The second has changed. Marking the cache stale while still counted as a reader is harmless,
    // as a refill has to wait for the count to reach 0.
    g_time_cache_mode.fetch_or(kCacheStale);
  }
  g_time_cache_mode.fetch_sub(1);
  return false;
}

void local_time_of(time_t seconds, struct tm* local) {
  if (copy_cached_time(seconds, local)) return;
  localtime_r(&seconds, local);
  // Only the one thread that finds the cache stale and unread refills it;
  // everybody else simply keeps the value it computed.
  uint32_t expected = kCacheStale;
  // The exchange succeeds only if the word is exactly the stale bit, which means no readers and no
  // writer. A thread that loses does not wait, as it already has its own result.
  if (g_time_cache_mode.compare_exchange_strong(expected, kCacheStale | kCacheWriting)) {
    g_time_cache.seconds = seconds;
    g_time_cache.local = *local;
    // Clears only the two flags. A plain store of 0 would also erase the count of readers that
    // have just arrived, and their later decrement would wrap around.
    g_time_cache_mode.fetch_and(~(kCacheStale | kCacheWriting));
  }
}

// ---------------------------------------------------------------------------
// Appending to the record buffer; every append stops at buffer_end.

void put_char(zf_log_message* message, char c) {
  if (message->write_pos < message->buffer_end) *message->write_pos++ = c;
}

void put_string(zf_log_message* message, const char* text) {
  if (!text) return;
  while (*text && message->write_pos < message->buffer_end) *message->write_pos++ = *text++;
}

// Right-aligned in `width` columns; wider numbers are written whole.
void put_padded_int(zf_log_message* message, long long value, int width, char pad) {
  // Enough for the 20 digits of the largest 64-bit magnitude, or 19 digits and a sign.
  char digits[24];
  int count = 0;
  // Negating in unsigned arithmetic also works for the smallest long long, whose positive
  // counterpart does not fit the signed type.
  unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  // Digits come out lowest first and are printed in reverse. The loop runs at least once so that 0
  // gives a digit; 7 in width 3 with pad '0' becomes 007.
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) digits[count++] = '-';
  for (int column = count; column < width; ++column) put_char(message, pad);
  while (count) put_char(message, digits[--count]);
}

// Level 1 gives V and level 6 gives F; the range test comes first because the level is used as an
// index.
char level_letter(int level) { return level >= 1 && level <= 6 ? "VDIWEF"[level - 1] : '?'; }

// Produces a prefix like "03-07 14:05:09.042  1234  1240 I ", with the process id before the
// thread id.
void put_context(zf_log_message* message) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  local_time_of(now.tv_sec, &local);
  // tm_mon counts from 0, so March is stored as 2 and printed as 03.
  put_padded_int(message, local.tm_mon + 1, 2, '0');
  put_char(message, '-');
  put_padded_int(message, local.tm_mday, 2, '0');
  put_char(message, ' ');
  put_padded_int(message, local.tm_hour, 2, '0');
  put_char(message, ':');
  put_padded_int(message, local.tm_min, 2, '0');
  put_char(message, ':');
  put_padded_int(message, local.tm_sec, 2, '0');
  put_char(message, '.');
  // Microseconds are cut, not rounded, to milliseconds: 42999 prints as 042. Rounding could reach
  // 1000 and need a carry into the seconds.
  put_padded_int(message, now.tv_usec / 1000, 3, '0');
  put_char(message, ' ');
  put_padded_int(message, getpid(), 5, ' ');
  put_char(message, ' ');
  put_padded_int(message, syscall(SYS_gettid), 5, ' ');
  put_char(message, ' ');
  put_char(message, level_letter(message->level));
  put_char(message, ' ');
}

// Joins prefix and tag with a dot, so app and net give "app.net ". The tag_begin and tag_end
// pointers leave out the trailing space, and both are equal if there is neither prefix nor tag.
void put_tag(zf_log_message* message, const char* tag) {
  char* const start = message->write_pos;
  message->tag_begin = start;
  put_string(message, _zf_log_tag_prefix);
  if (tag && *tag) {
    if (message->write_pos != start) put_char(message, '.');
    put_string(message, tag);
  }
  message->tag_end = message->write_pos;
  if (message->write_pos != start) put_char(message, ' ');
}

// Accepts both kinds of slash and returns a pointer into the path, not a copy. A null path stays
// null, which put_string ignores.
const char* base_name(const char* path) {
  if (!path) return nullptr;
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

void put_source(zf_log_message* message, const SourceLocation& source) {
  put_string(message, source.function);
  put_char(message, '@');
  put_string(message, base_name(source.file));
  put_char(message, ':');
  put_padded_int(message, source.line, 0, ' ');
  put_char(message, ' ');
}

void put_message(zf_log_message* message, const char* format, va_list arguments) {
  message->message_begin = message->write_pos;
  const std::ptrdiff_t room = message->buffer_end - message->write_pos;
  // The extra byte is for the terminator, which may land on the first reserved byte when the text
  // fills the room.
  const int written =
      vsnprintf(message->write_pos, static_cast<size_t>(room) + 1, format, arguments);
  // vsnprintf returns the full length even when it cuts the text. With room for 100 and a text of
  // 250 the position moves by 100; a negative result leaves the message empty.
  if (written > 0) message->write_pos += written < room ? written : room;
}

// The message and its buffer live on the stack of write_record, so a callback must not keep
// pointers to them after it returns.
void deliver(zf_log_message* message, const zf_log_sink& sink) {
  if (!sink.callback) return;  // no callback: the records are discarded
  *message->write_pos = '\0';  // a convenience for callbacks; the reserve has room for it
  sink.callback(message, sink.argument);
}

// Each dump line replaces the message text, keeping the record's prefix.
void put_memory_dump(zf_log_message* message, const zf_log_target& target,
                     const MemoryBlock& block) {
  static const char kHexDigits[] = "0123456789abcdef";
  const std::ptrdiff_t width = target.layout->mem_width;
  // A width of 0 would never consume the block, and one that does not fit a
  // whole line leaves nothing sensible to show.
  const std::ptrdiff_t room = message->buffer_end - message->message_begin;
  // A line takes two hex digits per byte, two spaces and one character per byte, so 3 * width + 2
  // must fit. The initial width of 32 needs 98 characters.
  if (width == 0 || room < 2 || width > (room - 2) / 3) return;
  char* const hex_begin = const_cast<char*>(message->message_begin);
  char* const text_begin = hex_begin + 2 * width + 2;
  const unsigned char* byte = static_cast<const unsigned char*>(block.data);
  const unsigned char* const end = byte + block.size;
  while (byte != end) {
    // The last line may hold fewer bytes. Its hex part is filled with spaces up to the text
    // column: at width 4 the bytes of "Hi" give 4869, six spaces and then Hi.
    const std::ptrdiff_t count = end - byte < width ? end - byte : width;
    char* hex = hex_begin;
    char* text = text_begin;
    for (std::ptrdiff_t i = 0; i < count; ++i, ++byte) {
      *hex++ = kHexDigits[*byte >> 4];
      *hex++ = kHexDigits[*byte & 0x0F];
      *text++ = std::isprint(*byte) ? static_cast<char>(*byte) : '?';
    }
    while (hex != text_begin) *hex++ = ' ';
    message->write_pos = text;
    deliver(message, *target.sink);
  }
}

// Common end point of all the write functions. Source and block may be null, which leaves out
// their parts; the sink and layout pointers of the target must be valid.
void write_record(const zf_log_target& target, const SourceLocation* source,
                  const MemoryBlock* block, int level, const char* tag, const char* format,
                  va_list arguments) {
  char buffer[kBufferSize];
  zf_log_message message;
  message.level = level;
  message.tag = tag;
  message.buffer_begin = buffer;
  message.buffer_end = buffer + kBufferSize - kBufferReserve;
  message.write_pos = buffer;
  // Set to an empty range at the start so that a callback finds valid pointers even if the mask
  // leaves the tag out.
  message.tag_begin = buffer;
  message.tag_end = buffer;
  message.message_begin = buffer;

  const zf_log_sink& sink = *target.sink;
  const unsigned mask = sink.mask;
  if (mask & ZF_LOG_PUT_CTX) put_context(&message);
  if (mask & ZF_LOG_PUT_TAG) put_tag(&message, tag);
  if ((mask & ZF_LOG_PUT_SRC) && source) put_source(&message, *source);
  // Without the message part only the prefix is delivered, and a memory block is not dumped
  // either.
  if (!(mask & ZF_LOG_PUT_MSG)) {
    message.message_begin = message.write_pos;
    deliver(&message, sink);
    return;
  }
  put_message(&message, format, arguments);
  // The text has to go out before the dump, which overwrites it in the same buffer.
  deliver(&message, sink);
  if (block && block->data && block->size) put_memory_dump(&message, target, *block);
}

}  // namespace

extern "C" {

const zf_log_target _zf_log_stderr_spec = {&_zf_log_global_format, &kStderrSink};

void zf_log_set_output_level(int level) { _zf_log_global_output_lvl = level; }

void zf_log_set_mem_width(unsigned width) { _zf_log_global_format.mem_width = width; }

// Keeps only the pointer, so the string must stay alive for as long as records are written.
void zf_log_set_tag_prefix(const char* prefix) { _zf_log_tag_prefix = prefix; }

void zf_log_set_output_v(unsigned mask, void* argument, zf_log_output_cb callback) {
  _zf_log_global_output = {mask, argument, callback};
}

// Replaces the terminator set by deliver with a newline, for which the reserve has room. Record
// and newline go out in a single write call rather than two.
void zf_log_out_stderr_callback(const zf_log_message* message, void* /*argument*/) {
  *message->write_pos = '\n';
  const size_t length = static_cast<size_t>(message->write_pos - message->buffer_begin) + 1;
  if (write(STDERR_FILENO, message->buffer_begin, length) < 0) {
    // Nowhere left to report a failed write to standard error.
  }
}

// The names of the variants tell what they add: _d a source location, _aux a target chosen by the
// caller, and _mem a block of data to dump.
void _zf_log_write(int level, const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_record(kGlobalTarget, nullptr, nullptr, level, tag, format, arguments);
  va_end(arguments);
}

void _zf_log_write_d(const char* function, const char* file, unsigned line, int level,
                     const char* tag, const char* format, ...) {
  const SourceLocation source = {function, file, line};
  va_list arguments;
  va_start(arguments, format);
  write_record(kGlobalTarget, &source, nullptr, level, tag, format, arguments);
  va_end(arguments);
}

// The target is dereferenced without a test and must not be null.
void _zf_log_write_aux(const zf_log_target* target, int level, const char* tag, const char* format,
                       ...) {
  va_list arguments;
  va_start(arguments, format);
  write_record(*target, nullptr, nullptr, level, tag, format, arguments);
  va_end(arguments);
}

void _zf_log_write_aux_d(const char* function, const char* file, unsigned line,
                         const zf_log_target* target, int level, const char* tag,
                         const char* format, ...) {
  const SourceLocation source = {function, file, line};
  va_list arguments;
  va_start(arguments, format);
  write_record(*target, &source, nullptr, level, tag, format, arguments);
  va_end(arguments);
}

// The data is read during the call and not kept. Null data or a size of 0 logs just the formatted
// text.
void _zf_log_write_mem(int level, const char* tag, const void* data, unsigned size,
                       const char* format, ...) {
  const MemoryBlock block = {data, size};
  va_list arguments;
  va_start(arguments, format);
  write_record(kGlobalTarget, nullptr, &block, level, tag, format, arguments);
  va_end(arguments);
}

void _zf_log_write_mem_d(const char* function, const char* file, unsigned line, int level,
                         const char* tag, const void* data, unsigned size, const char* format,
                         ...) {
  const SourceLocation source = {function, file, line};
  const MemoryBlock block = {data, size};
  va_list arguments;
  va_start(arguments, format);
  write_record(kGlobalTarget, &source, &block, level, tag, format, arguments);
  va_end(arguments);
}

void _zf_log_write_mem_aux(const zf_log_target* target, int level, const char* tag,
                           const void* data, unsigned size, const char* format, ...) {
  const MemoryBlock block = {data, size};
  va_list arguments;
  va_start(arguments, format);
  write_record(*target, nullptr, &block, level, tag, format, arguments);
  va_end(arguments);
}

void _zf_log_write_mem_aux_d(const char* function, const char* file, unsigned line,
                             const zf_log_target* target, int level, const char* tag,
                             const void* data, unsigned size, const char* format, ...) {
  const SourceLocation source = {function, file, line};
  const MemoryBlock block = {data, size};
  va_list arguments;
  va_start(arguments, format);
  write_record(*target, &source, &block, level, tag, format, arguments);
  va_end(arguments);
}

}  // extern "C"
