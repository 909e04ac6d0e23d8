#ifndef VELQUIN_CSTR_SUPPORT_H
#define VELQUIN_CSTR_SUPPORT_H

/* Appending formatted text and hexadecimal dumps to an owned byte string.
 * Every function leaves the string as it was when it cannot grow. */

#include <cstdarg>
#include <cstdint>
#include <string>

#if defined(__GNUC__)
#define CSTR_SUPPORT_PRINTF_CHECK(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define CSTR_SUPPORT_PRINTF_CHECK(format_index, first_argument)
#endif

/* Both return the number of characters appended, or -1 (nothing appended)
 * when the string is null or cannot grow. */
int cstr_support_vfmt(std::string* text, const char* format, va_list arguments)
    CSTR_SUPPORT_PRINTF_CHECK(2, 0);
int cstr_support_append_fmt(std::string* text, const char* format, ...)
    CSTR_SUPPORT_PRINTF_CHECK(2, 3);

/* Two upper-case hexadecimal digits per byte, high nibble first; the second
 * form puts one blank between consecutive bytes. A length of 0 or less
 * appends nothing. */
void cstr_support_append_hex_buffer(std::string* text, const uint8_t* data, int64_t length);
void cstr_support_append_hex_buffer_with_space(std::string* text, const uint8_t* data,
                                               int64_t length);

#endif
