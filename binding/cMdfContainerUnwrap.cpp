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

std::string missingPasswordReason(uint32_t identifier) {
  char text[96];
  std::snprintf(text, sizeof text,
                "no password for container %08X: the passwords hold neither its key nor "
                "\"default\" as a str",
                identifier);
  return text;
}

std::string unknownKindReason(const cGenericFileHeader& header) {
  char text[96];
  std::snprintf(text, sizeof text,
                "container header: unknown kind 0x%02X (0x22 is compressed, 0x11 encrypted)",
                static_cast<unsigned>(header.kind));
  return text;
}

// Which password a container takes is decided in Python (velquin's
// MdfFile); anything but a str means there is none.
Py::Object lookUpPassword(const Py::Object& passwordOf, uint32_t identifier) {
  PyObject* candidate =
      PyObject_CallFunction(passwordOf.ptr(), "k", static_cast<unsigned long>(identifier));
  if (!candidate) throw Py::Exception();
  Py::Object password(candidate, true);
  if (!PyUnicode_Check(candidate)) {
    throwMdfError("Could not find key to decrypt stream",
                  missingPasswordReason(identifier).c_str());
  }
  return password;
}

cIO_s* openEncrypted(cIO_s* input, const cGenericFileHeader& header, const Py::Object& passwords,
                     cGenericFileUnpack& unpack) {
  const Py::Object password = lookUpPassword(passwords, header.identifier);
  Py_ssize_t length = 0;
  // Points into the str object's own UTF-8 cache: no copy of the password is
  // made here, and it lives exactly as long as the str the caller holds.
  const char* bytes = PyUnicode_AsUTF8AndSize(password.ptr(), &length);
  if (!bytes) throw Py::Exception();
  const size_t used = ::strnlen(bytes, static_cast<size_t>(length));
  cIO_s* payload = cGenericFile_encrypted_openWith(input, &header, bytes, used, &unpack);
  // Past a limit the payload could not be unpacked, whatever the password.
  if (!payload && unpack.budget.exceeded) throwMdfError("Could not decompress stream");
  if (!payload) throwMdfError("Could not decrypt stream");
  return payload;
}

cIO_s* openLevel(cIO_s* input, const cGenericFileHeader& header, const Py::Object& passwords,
                 cGenericFileUnpack& unpack) {
  switch (header.kind) {
    case cGenericFile_kindCompressed: {
      cIO_s* payload = cGenericFile_compressed_openWith(input, &header, &unpack);
      if (!payload) throwMdfError("Could not decompress stream");
      return payload;
    }
    case cGenericFile_kindEncrypted:
      return openEncrypted(input, header, passwords, unpack);
    default:
      throwMdfError("Could not load stream", unknownKindReason(header).c_str());
  }
}

// None or absent keeps the default; anything else must be an int (not a
// bool) of at least `least`.
void sizeArgument(const Py::Dict& keywords, const char* name, uint64_t least, uint64_t* value) {
  if (!keywords.hasKey(name)) return;
  const Py::Object given = keywords.getItem(name);
  if (given.isNone()) return;
  if (!PyLong_Check(given.ptr()) || PyBool_Check(given.ptr())) {
    throw Py::TypeError(std::string(name) + " must be an int or None");
  }
  const unsigned long long converted = PyLong_AsUnsignedLongLong(given.ptr());
  const bool negative = converted == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  if (negative) PyErr_Clear();
  if (negative || converted < least) {
    throw Py::ValueError(std::string(name) + " must be at least " + std::to_string(least));
  }
  *value = converted;
}

std::string directoryArgument(const Py::Dict& keywords) {
  if (!keywords.hasKey("temp_dir")) return std::string();
  const Py::Object given = keywords.getItem("temp_dir");
  if (given.isNone()) return std::string();
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(given.ptr(), &encoded)) throw Py::Exception();
  const Py::Object owner(encoded, true);
  const std::string directory(PyBytes_AS_STRING(encoded),
                              static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  if (directory.empty()) throw Py::ValueError("temp_dir must not be empty");
  return directory;
}

}  // namespace

UnpackSettings unpackSettingsFrom(const Py::Dict& keywords) {
  UnpackSettings settings;
  sizeArgument(keywords, "max_unpacked_size", 1, &settings.limits.maxUnpackedSize);
  sizeArgument(keywords, "max_unpack_ratio", 1, &settings.limits.maxRatio);
  sizeArgument(keywords, "spill_threshold", 0, &settings.spillThreshold);
  settings.tempDirectory = directoryArgument(keywords);
  return settings;
}

SourceStream unwrapContainers(SourceStream source, const Py::Object& passwords,
                              const UnpackSettings& settings) {
  // One budget for all levels: nesting counts the total unpacked.
  cGenericFileUnpack unpack;
  cGenericFileUnpack_init(&unpack, settings.limits, settings.spillThreshold,
                          settings.tempDirectory.empty() ? nullptr : settings.tempDirectory.c_str(),
                          source.get());
  cGenericFileHeader header;
  for (int level = 0; cGenericFile_readHeader(source.get(), &header); ++level) {
    // Real files nest a few levels; a crafted container that decompresses to
    // itself would otherwise be unwrapped for ever.
    if (level == kMaxNestingLevels) {
      throwMdfError("Could not load stream", "containers nest deeper than 64 levels");
    }
    // Each level is decoded completely (into memory, or past the threshold
    // into a temporary file); replacing the source closes the superseded
    // level at once when the binding owns it.
    source =
        SourceStream(openLevel(source.get(), header, passwords, unpack), SourceStreamCloser{true});
  }
  return source;
}
