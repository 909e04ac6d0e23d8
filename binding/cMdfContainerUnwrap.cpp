#include "cMdfContainerUnwrap.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "pyMdfError.h"
#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileCompressed.h"
#include "velquin/cGenericFileEncrypted.h"

namespace {

constexpr int kMaxNestingLevels = 64;

// The password for an encrypted container: the identifier's eight-digit key,
// else "default". A key that is present but holds no str does not fall back,
// so a mistyped entry is reported instead of silently trying another password.
std::string missingPasswordReason(const char* key) {
  return std::string("no password for container ") + key +
         ": the passwords hold neither its key nor \"default\" as a str";
}

std::string unknownKindReason(const cGenericFileHeader& header) {
  char text[96];
  std::snprintf(text, sizeof text,
                "container header: unknown kind 0x%02X (0x22 is compressed, 0x11 encrypted)",
                static_cast<unsigned>(header.kind));
  return text;
}

Py::Object lookUpPassword(const Py::Dict& passwords, uint32_t identifier) {
  char key[9];
  std::snprintf(key, sizeof key, "%08X", identifier);
  PyObject* candidate = PyDict_GetItemString(passwords.ptr(), key);
  if (!candidate) candidate = PyDict_GetItemString(passwords.ptr(), "default");
  if (!candidate || !PyUnicode_Check(candidate)) {
    throwMdfError("Could not find key to decrypt stream", missingPasswordReason(key).c_str());
  }
  return Py::Object(candidate);
}

cIO_s* openEncrypted(cIO_s* input, const cGenericFileHeader& header, const Py::Dict& passwords) {
  const Py::Object password = lookUpPassword(passwords, header.identifier);
  Py_ssize_t length = 0;
  // Points into the str object's own UTF-8 cache: no copy of the password is
  // made here, and it lives exactly as long as the str the caller holds.
  const char* bytes = PyUnicode_AsUTF8AndSize(password.ptr(), &length);
  if (!bytes) throw Py::Exception();
  const size_t used = ::strnlen(bytes, static_cast<size_t>(length));
  cIO_s* payload = cGenericFile_encrypted_open(input, &header, bytes, used);
  if (!payload) throwMdfError("Could not decrypt stream");
  return payload;
}

cIO_s* openLevel(cIO_s* input, const cGenericFileHeader& header, const Py::Dict& passwords) {
  switch (header.kind) {
    case cGenericFile_kindCompressed: {
      cIO_s* payload = cGenericFile_compressed_open(input, &header);
      if (!payload) throwMdfError("Could not decompress stream");
      return payload;
    }
    case cGenericFile_kindEncrypted:
      return openEncrypted(input, header, passwords);
    default:
      throwMdfError("Could not load stream", unknownKindReason(header).c_str());
  }
}

}  // namespace

SourceStream unwrapContainers(SourceStream source, const Py::Dict& passwords) {
  cGenericFileHeader header;
  for (int level = 0; cGenericFile_readHeader(source.get(), &header); ++level) {
    // Real files nest a few levels; a crafted container that decompresses to
    // itself would otherwise be unwrapped for ever.
    if (level == kMaxNestingLevels) {
      throwMdfError("Could not load stream", "containers nest deeper than 64 levels");
    }
    // Each level is decoded completely into memory; replacing the source
    // closes the superseded level at once when the binding owns it.
    source = SourceStream(openLevel(source.get(), header, passwords), SourceStreamCloser{true});
  }
  return source;
}
