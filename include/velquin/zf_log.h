#ifndef VELQUIN_ZF_LOG_H
#define VELQUIN_ZF_LOG_H

/* The one logging facility of the shared object. Every record is formatted
 * into a fixed buffer on the caller's stack and handed to a single output
 * callback: standard error by default, the host's logger once the binding has
 * installed its bridge. */

#ifdef __cplusplus
extern "C" {
#endif

#define ZF_LOG_VERBOSE 1
#define ZF_LOG_DEBUG 2
#define ZF_LOG_INFO 3
#define ZF_LOG_WARN 4
#define ZF_LOG_ERROR 5
#define ZF_LOG_FATAL 6

/* Put mask: which parts of a record are formatted. */
#define ZF_LOG_PUT_CTX 1u /* date, time, process id, thread id, level letter */
#define ZF_LOG_PUT_TAG 2u
#define ZF_LOG_PUT_SRC 4u /* only for the write entries that carry a source location */
#define ZF_LOG_PUT_MSG 8u /* message text and memory dump */
#define ZF_LOG_PUT_STD 0xFFFFu

/* The record handed to an output callback, valid only during the call. The
 * buffer holds what has been formatted, from buffer_begin up to write_pos;
 * write_pos never passes buffer_end, which leaves room behind it for an
 * end-of-line character and a terminating zero. */
typedef struct zf_log_message {
  int level;
  const char* tag; /* as the caller passed it, without prefix; may be null */
  char* buffer_begin;
  char* buffer_end;
  char* write_pos;
  const char* tag_begin;
  const char* tag_end;
  const char* message_begin;
} zf_log_message;

typedef void (*zf_log_output_cb)(const zf_log_message* message, void* argument);

typedef struct zf_log_layout {
  unsigned mem_width; /* bytes per memory-dump line */
} zf_log_layout;

typedef struct zf_log_sink {
  unsigned mask;
  void* argument;
  zf_log_output_cb callback;
} zf_log_sink;

typedef struct zf_log_target {
  const zf_log_layout* layout;
  const zf_log_sink* sink;
} zf_log_target;

/* Plain globals, meant to be set once before logging starts. */
extern int _zf_log_global_output_lvl;
extern zf_log_layout _zf_log_global_format;
extern zf_log_sink _zf_log_global_output;
extern const char* _zf_log_tag_prefix;
/* Writes to standard error with every part, whatever the global sink is. */
extern const zf_log_target _zf_log_stderr_spec;

void zf_log_set_output_level(int level);
void zf_log_set_mem_width(unsigned width);
void zf_log_set_tag_prefix(const char* prefix);
void zf_log_set_output_v(unsigned mask, void* argument, zf_log_output_cb callback);

/* Writes the formatted part of the record and an end-of-line to file
 * descriptor 2 in one write call, so lines of concurrent writers never mix. */
void zf_log_out_stderr_callback(const zf_log_message* message, void* argument);

#if defined(__GNUC__)
#define ZF_LOG_PRINTF_CHECK(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define ZF_LOG_PRINTF_CHECK(format_index, first_argument)
#endif

void _zf_log_write(int level, const char* tag, const char* format, ...) ZF_LOG_PRINTF_CHECK(3, 4);
void _zf_log_write_d(const char* function, const char* file, unsigned line, int level,
                     const char* tag, const char* format, ...) ZF_LOG_PRINTF_CHECK(6, 7);
void _zf_log_write_aux(const zf_log_target* target, int level, const char* tag, const char* format,
                       ...) ZF_LOG_PRINTF_CHECK(4, 5);
void _zf_log_write_aux_d(const char* function, const char* file, unsigned line,
                         const zf_log_target* target, int level, const char* tag,
                         const char* format, ...) ZF_LOG_PRINTF_CHECK(7, 8);
void _zf_log_write_mem(int level, const char* tag, const void* data, unsigned size,
                       const char* format, ...) ZF_LOG_PRINTF_CHECK(5, 6);
void _zf_log_write_mem_d(const char* function, const char* file, unsigned line, int level,
                         const char* tag, const void* data, unsigned size, const char* format, ...)
    ZF_LOG_PRINTF_CHECK(8, 9);
void _zf_log_write_mem_aux(const zf_log_target* target, int level, const char* tag,
                           const void* data, unsigned size, const char* format, ...)
    ZF_LOG_PRINTF_CHECK(6, 7);
void _zf_log_write_mem_aux_d(const char* function, const char* file, unsigned line,
                             const zf_log_target* target, int level, const char* tag,
                             const void* data, unsigned size, const char* format, ...)
    ZF_LOG_PRINTF_CHECK(9, 10);

#ifdef __cplusplus
#define ZF_LOG_NO_TAG nullptr
#else
#define ZF_LOG_NO_TAG ((const char*)0)
#endif

/* The level is compared before the arguments are evaluated, so a suppressed
 * statement costs one comparison. */
#define ZF_LOG_ON(level) ((level) >= _zf_log_global_output_lvl)

#define ZF_LOG_WRITE(level, ...)                          \
  do {                                                    \
    if (ZF_LOG_ON(level)) {                               \
      _zf_log_write((level), ZF_LOG_NO_TAG, __VA_ARGS__); \
    }                                                     \
  } while (0)

#define ZF_LOGV(...) ZF_LOG_WRITE(ZF_LOG_VERBOSE, __VA_ARGS__)
#define ZF_LOGD(...) ZF_LOG_WRITE(ZF_LOG_DEBUG, __VA_ARGS__)
#define ZF_LOGI(...) ZF_LOG_WRITE(ZF_LOG_INFO, __VA_ARGS__)
#define ZF_LOGW(...) ZF_LOG_WRITE(ZF_LOG_WARN, __VA_ARGS__)
#define ZF_LOGE(...) ZF_LOG_WRITE(ZF_LOG_ERROR, __VA_ARGS__)
#define ZF_LOGF(...) ZF_LOG_WRITE(ZF_LOG_FATAL, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
