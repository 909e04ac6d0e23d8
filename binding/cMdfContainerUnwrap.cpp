#include "cMdfContainerUnwrap.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileCompressed.h"
#include "velquin/cGenericFileEncrypted.h"

namespace {

constexpr int kMaxNestingLevels = 64;

// The password for an encrypted container: the identifier's eight-digit key,
// else "default". A key that is present but holds no str does not fall back,
// so a mistyped entry is reported instead of silently trying another password.
Py::Object lookUpPassword(const Py::Dict& passwords, uint32_t identifier) {
  char key[9];
  std::snprintf(key, sizeof key, "%08X", identifier);
  PyObject* candidate = PyDict_GetItemString(passwords.ptr(), key);
  if (!candidate) candidate = PyDict_GetItemString(passwords.ptr(), "default");
  if (!candidate || !PyUnicode_Check(candidate)) {
    throw Py::RuntimeError("Could not find key to decrypt stream");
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
  if (!payload) throw Py::RuntimeError("Could not decrypt stream");
  return payload;
}

cIO_s* openLevel(cIO_s* input, const cGenericFileHeader& header, const Py::Dict& passwords) {
  switch (header.kind) {
    case cGenericFile_kindCompressed: {
      cIO_s* payload = cGenericFile_compressed_open(input, &header);
      if (!payload) throw Py::RuntimeError("Could not decompress stream");
      return payload;
    }
    case cGenericFile_kindEncrypted:
      return openEncrypted(input, header, passwords);
    default:
      throw Py::RuntimeError("Could not load stream");
  }
}

}  // namespace

SourceStream unwrapContainers(SourceStream source, const Py::Dict& passwords) {
  cGenericFileHeader header;
  for (int level = 0; cGenericFile_readHeader(source.get(), &header); ++level) {
    // Real files nest a few levels; a crafted container that decompresses to
    // itself would otherwise be unwrapped for ever.
    if (level == kMaxNestingLevels) throw Py::RuntimeError("Could not load stream");
    // Each level is decoded completely into memory; replacing the source
    // closes the superseded level at once when the binding owns it.
    source = SourceStream(openLevel(source.get(), header, passwords), SourceStreamCloser{true});
  }
  return source;
}
