#ifndef VELQUIN_CMDFSOURCELOG_H
#define VELQUIN_CMDFSOURCELOG_H

/* Where the reading core's log lines go, for a caller that has a logger of
 * its own (the Python binding hands them to the "velquin" logger), and lines
 * such a caller writes into the same stream. A sink receives the message text
 * alone: the caller's logger adds its own context. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cMdfSourceLogLevel {
  cMdfSourceLogLevel_debug = 0, /* verbose and debug lines */
  cMdfSourceLogLevel_info = 1,
  cMdfSourceLogLevel_warning = 2,
  cMdfSourceLogLevel_error = 3,
  cMdfSourceLogLevel_critical = 4
} cMdfSourceLogLevel;

/* The text is not terminated; it is valid only during the call. */
typedef void (*cMdfSourceLogSink)(cMdfSourceLogLevel level, const char* text, size_t length,
                                  void* argument);

/* Every later line goes to the sink, with the argument. */
void cMdfSourceLog_setSink(cMdfSourceLogSink sink, void* argument);
/* Back to standard error, if the sink set last was given this argument. */
void cMdfSourceLog_dropSink(void* argument);
/* One line at the level, through the same filter the core's own lines pass. */
void cMdfSourceLog_write(cMdfSourceLogLevel level, const char* text);

#ifdef __cplusplus
}
#endif

#endif
