/*
 * Turns a block header that could not be read into a reason set through cReason. Both entry points
 * split on the offset: at 0 the input as a whole is reported as not being MDF, while elsewhere the
 * file counts as MDF with a bad or unsupported block. For an unknown id at offset 0 the leading
 * bytes are first matched against a table of file signatures; without a match they are quoted in
 * hex and as escaped text.
 */
#include "mdf/cMdfForeignData.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "velquin/cReason.h"

namespace {

struct Signature {
  const char* magic;
  size_t size;
  const char* name;
};

// Sizes stand beside the bytes because the comparison is by memcmp, not by string. The xz literal
// is split after \xfd since a hex escape would otherwise take the following 7 as another digit.
const Signature kSignatures[] = {
    {"\x1f\x8b", 2, "gzip data"},
    {"PK\x03\x04", 4, "a zip archive"},
    {"\x28\xb5\x2f\xfd", 4, "zstd data"},
    {"BZh", 3, "bzip2 data"},
    {"\xfd"
     "7zXZ",
     5, "xz data"},
    {"7z\xbc\xaf", 4, "a 7-zip archive"},
    {"\x89HDF", 4, "an HDF5 file"},
};

const char* knownFormat(const unsigned char* bytes, size_t size) {
  for (const Signature& signature : kSignatures) {
    if (size >= signature.size && std::memcmp(bytes, signature.magic, signature.size) == 0) {
      return signature.name;
    }
  }
  return nullptr;
}

// Every block id of MDF 4.0 to 4.2: an id from this list that reaches the
// refusal is valid MDF this reader does not read, not damage.
bool isMdf4BlockId(const unsigned char* bytes, size_t size) {
  static const char kIds[] = "ATCACCCGCHCNDGDIDLDTDVDZEVFHGDHDHLLDMDRDRIRVSDSISRTX";
  if (size < 4 || bytes[0] != '#' || bytes[1] != '#') return false;
  // Steps by two so that letters are compared as whole ids: "TC", which straddles the first two
  // entries, does not match.
  for (const char* id = kIds; *id; id += 2) {
    if (bytes[2] == id[0] && bytes[3] == id[1]) return true;
  }
  return false;
}

// "1f 8b 08 00 ..." for the first bytes, so a user can look the format up.
void hexPrefix(char* out, size_t outSize, const unsigned char* bytes, size_t size) {
  size_t at = 0;
  out[0] = '\0';
  // Eight bytes need 2 + 7 * 3 = 23 characters and the terminator, which fits the caller's 25;
  // before the last byte at is 20, and 20 + 4 is still below 25.
  for (size_t i = 0; i < size && i < 8 && at + 4 < outSize; ++i) {
    at +=
        static_cast<size_t>(std::snprintf(out + at, outSize - at, i ? " %02x" : "%02x", bytes[i]));
  }
}

}  // namespace

void cMdf_refuseShortHeader(uint64_t offset, size_t got) {
  if (offset == 0) {
    if (got == 0) {
      cReason_set(cReasonCode_notMdf,
                  "no MDF identification block at offset 0: the input is empty");
    } else {
      cReason_set(cReasonCode_notMdf,
                  "no MDF identification block at offset 0: the input holds only %zu bytes", got);
    }
    return;
  }
  if (got == 0) {
    cReason_setBlock(cReasonCode_malformed, "block", offset, "beyond the end of the file");
  } else {
    cReason_setBlock(cReasonCode_malformed, "block", offset,
                     "the file ends after %zu of the 24 header bytes", got);
  }
}

void cMdf_refuseUnknownId(uint64_t offset, const unsigned char* bytes, size_t size) {
  char hex[8 * 3 + 1];
  hexPrefix(hex, sizeof hex, bytes, size);
  if (offset == 0) {
    const char* format = knownFormat(bytes, size);
    if (format) {
      cReason_set(cReasonCode_notMdf,
                  "no MDF identification block at offset 0: found %s (bytes %s)", format, hex);
    } else {
      char text[8 * 4 + 1];
      cReason_escape(text, sizeof text, bytes, size < 8 ? size : 8);
      cReason_set(cReasonCode_notMdf,
                  "no MDF identification block at offset 0: found bytes %s (\"%s\")", hex, text);
    }
    return;
  }
  char id[4 * 4 + 1];
  // Takes at most four bytes, with room for four characters for each and the terminator.
  cReason_escape(id, sizeof id, bytes, size < 4 ? size : 4);
  if (isMdf4BlockId(bytes, size)) {
    cReason_setBlock(cReasonCode_unsupported, "block", offset, "%s blocks are not read", id);
    return;
  }
  cReason_setBlock(cReasonCode_malformed, "block", offset, "unknown block id \"%s\" (bytes %s)", id,
                   hex);
}
