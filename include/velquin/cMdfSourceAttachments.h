#ifndef VELQUIN_CMDFSOURCEATTACHMENTS_H
#define VELQUIN_CMDFSOURCEATTACHMENTS_H

// The attachments of a source's opened file as plain values, for the
// facade's callers (the Python binding): what each states and stores, and the
// inflation of embedded deflate bytes to exactly the size stated. Checking
// an attachment (its MD5, all of them against an unpacked size limit) is the
// caller's rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velquin/cMdfSource.h"

// Views into the opened file: valid while it stays open.
struct cMdfSourceAttachment {
  std::optional<std::string_view> fileName;
  std::optional<std::string_view> mimeType;
  std::optional<std::string_view> comment;
  uint16_t flags = 0;    // as stored: embedded 1, compressed 2, MD5 valid 4
  std::string_view md5;  // 16 bytes: of the original file, when flagged valid
  uint64_t originalSize = 0;
  std::optional<std::string_view> embedded;  // the bytes as stored, when embedded
};

// In file order; empty for a file without attachments (or none open).
std::vector<cMdfSourceAttachment> cMdfSource_attachments(const cMdfSource& source);

enum class cMdfSourceInflation {
  inflated,
  overLimit,   // the stated size is more than the inflate limits allow
  notDeflate,  // the bytes are no valid zlib stream
  otherSize,   // they inflate (or can only inflate) to another size than stated
  memory       // the output could not be allocated
};

// Inflates an attachment's stored bytes into out, which then holds exactly
// originalSize bytes. The stated size is checked against the process-wide
// inflate limits (cMdfInflateLimits.h: one attachment is held whole, as one
// block is) before any output is made; inflation stops one byte past it.
// On failure out is empty and reason says why.
cMdfSourceInflation cMdfSource_inflateAttachment(std::string_view stored, uint64_t originalSize,
                                                 std::string* out, std::string* reason);

#endif
