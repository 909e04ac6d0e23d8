#include "velquin/cstr_support.h"

#include <cstddef>
#include <exception>

#define STB_SPRINTF_IMPLEMENTATION
// Misaligned word copies are undefined behaviour (and trip UBSan); byte
// copies cost little for the short texts formatted here.
#define STB_SPRINTF_NOUNALIGNED
#define STB_SPRINTF_STATIC
#include <stb/stb_sprintf.h>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Grows `text` by `extra` characters, reporting instead of throwing when it
// cannot; on failure the string is unchanged.
bool try_grow(std::string* text, size_t extra) {
  if (extra > text->max_size() - text->size()) return false;
  try {
    text->resize(text->size() + extra);
  } catch (const std::exception&) {  // bad_alloc or length_error
    return false;
  }
  return true;
}

void append_hex(std::string* text, const uint8_t* data, int64_t length, bool spaced) {
  if (!text || !data || length <= 0) return;
  const size_t count = static_cast<size_t>(length);
  const size_t per_byte = spaced ? 3 : 2;
  if (count > (text->max_size() - text->size()) / per_byte) return;
  const size_t added = count * per_byte - (spaced ? 1 : 0);
  const size_t start = text->size();
  if (!try_grow(text, added)) return;
  char* out = &(*text)[start];
  for (size_t i = 0; i < count; ++i) {
    if (spaced && i) *out++ = ' ';
    *out++ = kHexDigits[data[i] >> 4];
    *out++ = kHexDigits[data[i] & 0x0F];
  }
}

}  // namespace

int cstr_support_vfmt(std::string* text, const char* format, va_list arguments) {
  if (!text || !format) return -1;
  va_list again;
  va_copy(again, arguments);
  // Short texts, by far the usual ones, are formatted once on the stack;
  // longer ones a second time, straight into the grown string.
  char first_try[256];
  const int length = stbsp_vsnprintf(first_try, sizeof first_try, format, arguments);
  int result = -1;
  if (length >= 0 && static_cast<size_t>(length) < sizeof first_try) {
    try {
      text->append(first_try, static_cast<size_t>(length));
      result = length;
    } catch (const std::exception&) {
      // bad_alloc or length_error: the string is left as it was
    }
  } else if (length >= 0) {
    const size_t start = text->size();
    if (try_grow(text, static_cast<size_t>(length))) {
      stbsp_vsnprintf(&(*text)[start], length + 1, format, again);
      result = length;
    }
  }
  va_end(again);
  return result;
}

int cstr_support_append_fmt(std::string* text, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = cstr_support_vfmt(text, format, arguments);
  va_end(arguments);
  return result;
}

void cstr_support_append_hex_buffer(std::string* text, const uint8_t* data, int64_t length) {
  append_hex(text, data, length, false);
}

void cstr_support_append_hex_buffer_with_space(std::string* text, const uint8_t* data,
                                               int64_t length) {
  append_hex(text, data, length, true);
}
