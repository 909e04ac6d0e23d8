// The log bridge of the source facade: the core's logging facility
// (zf_log.h) seen through plain levels and a text-only sink.
#include "velquin/cMdfSourceLog.h"

#include "velquin/zf_log.h"

namespace {

struct Bridge {
  cMdfSourceLogSink sink;
  void* argument;
};

// One sink at a time, as the facility has one output.
Bridge g_bridge = {nullptr, nullptr};

cMdfSourceLogLevel levelOf(int level) {
  switch (level) {
    case ZF_LOG_INFO:
      return cMdfSourceLogLevel_info;
    case ZF_LOG_WARN:
      return cMdfSourceLogLevel_warning;
    case ZF_LOG_ERROR:
      return cMdfSourceLogLevel_error;
    case ZF_LOG_FATAL:
      return cMdfSourceLogLevel_critical;
    default:  // verbose, debug and anything unknown
      return cMdfSourceLogLevel_debug;
  }
}

void forward(const zf_log_message* message, void* argument) {
  const Bridge* bridge = static_cast<const Bridge*>(argument);
  const char* text = message->buffer_begin;
  bridge->sink(levelOf(message->level), text, static_cast<size_t>(message->write_pos - text),
               bridge->argument);
}

}  // namespace

extern "C" {

void cMdfSourceLog_setSink(cMdfSourceLogSink sink, void* argument) {
  if (!sink) {
    g_bridge = {nullptr, nullptr};
    zf_log_set_output_v(ZF_LOG_PUT_STD, nullptr, zf_log_out_stderr_callback);
    return;
  }
  g_bridge = {sink, argument};
  zf_log_set_output_v(ZF_LOG_PUT_MSG, &g_bridge, forward);
}

void cMdfSourceLog_dropSink(void* argument) {
  if (_zf_log_global_output.argument == &g_bridge && g_bridge.argument == argument) {
    cMdfSourceLog_setSink(nullptr, nullptr);
  }
}

void cMdfSourceLog_write(cMdfSourceLogLevel level, const char* text) {
  switch (level) {
    case cMdfSourceLogLevel_debug:
      ZF_LOGD("%s", text);
      break;
    case cMdfSourceLogLevel_info:
      ZF_LOGI("%s", text);
      break;
    case cMdfSourceLogLevel_warning:
      ZF_LOGW("%s", text);
      break;
    case cMdfSourceLogLevel_error:
      ZF_LOGE("%s", text);
      break;
    case cMdfSourceLogLevel_critical:
      ZF_LOGF("%s", text);
      break;
  }
}

}  // extern "C"
