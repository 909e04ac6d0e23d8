/*
 * Keeps two records per thread, the last failure and the first damage noted, each a code with a
 * text of fixed size. A record is free while its code is cReasonCode_none, and once taken it
 * ignores further reports until cleared. The cause reported first, close to where it arose, thus
 * outlives the general messages added on the way out, but an operation must clear the record
 * before it starts. Formatting into a caller's own record overwrites it instead.
 */
#include "velquin/cReason.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

thread_local cReason t_last = {cReasonCode_none, {0}};
thread_local cReason t_damage = {cReasonCode_none, {0}};

void formatInto(cReason* reason, cReasonCode code, const char* prefix, const char* format,
                va_list arguments) {
  reason->code = code;
  int used = std::snprintf(reason->text, sizeof reason->text, "%s", prefix);
  if (used < 0) used = 0;
  // snprintf returns the length it wanted, not what it wrote. A prefix of 70 characters in a text
  // of 64 bytes would put the message past the end; the clamp sets it at 63, where only the
  // terminator fits.
  const size_t at = static_cast<size_t>(used) < sizeof reason->text ? static_cast<size_t>(used)
                                                                    : sizeof reason->text - 1;
  std::vsnprintf(reason->text + at, sizeof reason->text - at, format, arguments);
}

}  // namespace

extern "C" {

void cReason_format(cReason* reason, cReasonCode code, const char* format, ...) {
  if (!reason) return;
  va_list arguments;
  va_start(arguments, format);
  formatInto(reason, code, "", format, arguments);
  va_end(arguments);
}

void cReason_noteDamage(cReasonCode code, const char* text) {
  if (t_damage.code != cReasonCode_none) return;
  // Stored as cReasonCode_none, the damage would leave the record looking free and unreported.
  t_damage.code = code == cReasonCode_none ? cReasonCode_malformed : code;
  std::snprintf(t_damage.text, sizeof t_damage.text, "%s", text ? text : "");
}

const cReason* cReason_getDamage(void) {
  return t_damage.code == cReasonCode_none ? nullptr : &t_damage;
}

void cReason_clearDamage(void) {
  t_damage.code = cReasonCode_none;
  t_damage.text[0] = '\0';
}

void cReason_clear(void) {
  t_last.code = cReasonCode_none;
  t_last.text[0] = '\0';
}

// The false says nothing about whether the reason was stored; it lets a failing function report
// and return in one statement.
bool cReason_set(cReasonCode code, const char* format, ...) {
  if (t_last.code != cReasonCode_none) return false;
  va_list arguments;
  va_start(arguments, format);
  formatInto(&t_last, code, "", format, arguments);
  va_end(arguments);
  return false;
}

bool cReason_setBlock(cReasonCode code, const char* blockId, uint64_t offset, const char* format,
                      ...) {
  if (t_last.code != cReasonCode_none) return false;
  char prefix[64];
  // "DG" at offset 4096 gives "DG at offset 0x1000: ".
  std::snprintf(prefix, sizeof prefix, "%s at offset 0x%" PRIx64 ": ",
                blockId && *blockId ? blockId : "block", offset);
  va_list arguments;
  va_start(arguments, format);
  formatInto(&t_last, code, prefix, format, arguments);
  va_end(arguments);
  return false;
}

cReasonCode cReason_getCode(void) { return t_last.code; }

// Points into this thread's record, so a later clear or set on the thread changes the text under
// the caller.
const char* cReason_getText(void) { return t_last.text; }

const char* cReasonCode_name(cReasonCode code) {
  switch (code) {
    case cReasonCode_none:
      return "none";
    case cReasonCode_io:
      return "io";
    case cReasonCode_notMdf:
      return "not-mdf";
    case cReasonCode_version:
      return "version";
    case cReasonCode_malformed:
      return "malformed";
    case cReasonCode_unsupported:
      return "unsupported";
    case cReasonCode_limit:
      return "limit";
    case cReasonCode_memory:
      return "memory";
    case cReasonCode_checksum:
      return "checksum";
    case cReasonCode_decompress:
      return "decompress";
    case cReasonCode_decrypt:
      return "decrypt";
    case cReasonCode_password:
      return "password";
    case cReasonCode_container:
      return "container";
  }
  // Reached by a value outside the enumeration, such as a cast integer.
  return "unknown";
}

const char* cReason_escape(char* out, size_t outSize, const void* bytes, size_t size) {
  if (!out || outSize == 0) return out;
  static const char kHex[] = "0123456789abcdef";
  const auto* in = static_cast<const unsigned char*>(bytes);
  size_t at = 0;
  for (size_t i = 0; in && i < size; ++i) {
    const unsigned char byte = in[i];
    // The backslash is escaped as well, so one in the output always starts an escape.
    const bool printable = byte >= 0x20 && byte < 0x7f && byte != '\\';
    const size_t need = printable ? 1 : 4;
    // An escape is written whole or not at all, with a byte kept for the terminator: the 4
    // characters of one escape need an outSize of 5, and with 4 the result is empty.
    if (at + need >= outSize) break;
    if (printable) {
      out[at++] = static_cast<char>(byte);
    } else {
      out[at++] = '\\';
      out[at++] = 'x';
      out[at++] = kHex[byte >> 4];
      out[at++] = kHex[byte & 0xf];
    }
  }
  out[at] = '\0';
  return out;
}

}  // extern "C"
