// Peeling "Generic File" containers off a source: read the header, open the
// reader of its kind, close the level below, and look again, until the
// stream is no container. Each level is decoded completely (into memory, or
// past the spill threshold into a temporary file) before the next header is
// read; one budget counts the bytes of all levels.
#include <mbedtls/platform_util.h>

#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileCompressed.h"
#include "velquin/cGenericFileEncrypted.h"
#include "velquin/cMdfSource.h"

bool cMdfSource::unwrap(cIO_s* stream, bool owned) {
  close();
  m_failure = cMdfSourceFailure();
  cReason_clear();
  m_stream = stream;
  m_ownsGiven = owned;
  m_readsGiven = true;
  m_sizeChange.clear();
  if (!stream) return fail(cMdfSourceStep::mdf, cReasonCode_io, "no stream to open");
  m_givenSize = cIO_getSizeNow(stream);
  cGenericFileUnpack_init(&m_unpack, m_limits.unpack, m_limits.spillThreshold,
                          m_limits.tempDirectory.empty() ? nullptr : m_limits.tempDirectory.c_str(),
                          stream);
  m_unpack.maxKeyIterations = m_limits.maxKeyIterations;
  cGenericFileHeader header;
  for (int level = 0; cGenericFile_readHeader(m_stream, &header); ++level) {
    if (level == m_limits.maxNestingLevels) {
      return fail(cMdfSourceStep::container, cReasonCode_limit,
                  "containers nest deeper than %d levels", m_limits.maxNestingLevels);
    }
    cIO_s* payload = openLevel(m_stream, header);
    if (!payload) return false;
    replaceStream(payload);
  }
  return true;
}

// The superseded level is closed at once when the source owns it.
void cMdfSource::replaceStream(cIO_s* payload) {
  if (m_readsGiven) lookAtSize();
  if (ownsStream()) cIO_close(m_stream);
  m_stream = payload;
  m_readsGiven = false;
}

cIO_s* cMdfSource::openLevel(cIO_s* input, const cGenericFileHeader& header) {
  switch (header.kind) {
    case cGenericFile_kindCompressed: {
      cIO_s* payload = cGenericFile_compressed_openWith(input, &header, &m_unpack);
      if (!payload) fail(cMdfSourceStep::decompress);
      return payload;
    }
    case cGenericFile_kindEncrypted:
      return openEncrypted(input, header);
    default:
      fail(cMdfSourceStep::container, cReasonCode_container,
           "container header: unknown kind 0x%02X (0x22 is compressed, 0x11 encrypted)",
           static_cast<unsigned>(header.kind));
      return nullptr;
  }
}

cIO_s* cMdfSource::openEncrypted(cIO_s* input, const cGenericFileHeader& header) {
  std::string password;
  if (!m_passwords || !m_passwords(header.identifier, &password)) {
    fail(cMdfSourceStep::password, cReasonCode_password,
         "no password for container %08X: the passwords hold neither its key nor \"default\" as "
         "a str",
         static_cast<unsigned>(header.identifier));
    return nullptr;
  }
  cIO_s* payload =
      cGenericFile_encrypted_openWith(input, &header, password.data(), password.size(), &m_unpack);
  if (!password.empty()) mbedtls_platform_zeroize(&password[0], password.size());
  // Past a limit the payload could not be unpacked, whatever the password.
  if (!payload)
    fail(m_unpack.budget.exceeded ? cMdfSourceStep::decompress : cMdfSourceStep::decrypt);
  return payload;
}
