/*
 * Decrypts a container with AES-256-GCM under a key derived from the password by PBKDF2 with
 * HMAC-SHA-256. The opening function checks the header and reads the key parameters, then passes
 * cGenericFilePayload_unpack a callback that runs decryptInto. That step derives the key, feeds in
 * the authenticated prefix, streams the body into the payload and compares the tag last. Plain
 * bytes thus reach the payload before they are authenticated, and only a true result from the
 * callback vouches for them.
 */
#include "velquin/cGenericFileEncrypted.h"

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstdint>

#include "cGenericFilePayload.h"
#include "velquin/cReason.h"
#include "velquin/cSerializer.h"

namespace {

// The file holds a 20-byte header, the nonce at 20, the iteration count at 32, the salt at 36, the
// encrypted body from 52 and the tag in the last 16 bytes.
constexpr int64_t kParametersOffset = 20;
constexpr size_t kNonceSize = 12;
constexpr size_t kSaltSize = 16;
constexpr size_t kKeySize = 32;
// Covers the header and all key parameters (20 + 12 + 4 + 16), so a change to any of them makes
// the tag comparison fail.
constexpr size_t kAuthenticatedSize = 52;
constexpr size_t kTagSize = 16;
// Must stay a multiple of the 16-byte cipher block; see decryptBody.
constexpr uint64_t kPieceSize = 512;

struct EncryptionParameters {
  uint8_t nonce[kNonceSize];
  uint32_t iterations;
  uint8_t salt[kSaltSize];
};

// A CRC footer is refused because the last 16 bytes of the file are taken as the tag.
bool headerAccepted(const cGenericFileHeader* header) {
  return header->kind == cGenericFile_kindEncrypted && header->version == 1 &&
         header->optionFlag <= 1 && header->crcFooterFlag == 0;
}

bool readParameters(cIO_s* input, uint32_t maxIterations, EncryptionParameters* parameters) {
  cIO_seek(input, kParametersOffset, cIO_seekDirection_start);
  cSerializer serializer;
  cSerializer_ctor(&serializer, input);
  // The reads follow the file order, each starting where the one before ended. The iteration count
  // is bounded here, before derivation, because it sets the cost of the key work.
  return cSerializer_readRaw(&serializer, parameters->nonce, kNonceSize) &&
         cSerializer_readU32_BE(&serializer, &parameters->iterations) &&
         cSerializer_readRaw(&serializer, parameters->salt, kSaltSize) &&
         parameters->iterations <= maxIterations;
}

bool deriveKey(const char* password, size_t password_length, const EncryptionParameters& parameters,
               uint8_t key[kKeySize]) {
  mbedtls_md_context_t digest;
  mbedtls_md_init(&digest);
  // The last argument asks for HMAC buffers, which PBKDF2 needs.
  int rc = mbedtls_md_setup(&digest, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (rc == 0) {
    rc = mbedtls_pkcs5_pbkdf2_hmac(&digest, reinterpret_cast<const unsigned char*>(password),
                                   password_length, parameters.salt, kSaltSize,
                                   parameters.iterations, kKeySize, key);
  }
  // Frees and wipes the HMAC pads derived from the password.
  mbedtls_md_free(&digest);
  // On false the key's content must not be used; decryptInto then skips the cipher setup.
  return rc == 0;
}

// The cipher context keeps its own expanded key, so the derived key is wiped
// as soon as it has been handed over, whatever happens.
bool startDecryption(mbedtls_cipher_context_t* cipher, uint8_t key[kKeySize],
                     const EncryptionParameters& parameters) {
  const mbedtls_cipher_info_t* info =
      mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_AES, 256, MBEDTLS_MODE_GCM);
  const bool ok = mbedtls_cipher_setup(cipher, info) == 0 &&
                  mbedtls_cipher_setkey(cipher, key, 256, MBEDTLS_DECRYPT) == 0 &&
                  mbedtls_cipher_set_iv(cipher, parameters.nonce, kNonceSize) == 0;
  mbedtls_platform_zeroize(key, kKeySize);
  return ok;
}

// Sources may deliver short counts; collects until `length` bytes arrived or
// the source has nothing more to give.
bool readExactly(cIO_s* input, void* buffer, uint64_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  // If 512 bytes are wanted and the source gives 300, the next read asks for the other 212 behind
  // them. A length of zero succeeds without reading.
  for (uint64_t filled = 0; filled < length;) {
    const int64_t got = cIO_read(input, out + filled, length - filled);
    if (got <= 0) return false;
    filled += static_cast<uint64_t>(got);
  }
  return true;
}

// Where decrypted bytes go, and the budget they are counted against.
struct PlainSink {
  cIO_s* payload;
  cGenericFileUnpack* unpack;
};

bool appendAll(const PlainSink& sink, const uint8_t* data, size_t length, int64_t inputOffset) {
  // The cipher may produce nothing in a step, and then the payload is left alone.
  return length == 0 || cGenericFilePayload_append(sink.unpack, sink.payload, data, length,
                                                   "encrypted", inputOffset);
}

// Decrypts `remaining` bytes from the input's current position into the payload.
bool decryptBody(mbedtls_cipher_context_t* cipher, cIO_s* input, uint64_t remaining,
                 const PlainSink& sink) {
  // The offset where the tag begins, used to tell the payload how much input has been consumed. A
  // 1100-byte file has a body of 1032 bytes and an end of 1084; its pieces of 512, 512 and 8 bytes
  // report 564, 1076 and 1084.
  const int64_t end = static_cast<int64_t>(kAuthenticatedSize + remaining);
  uint8_t piece[kPieceSize];
  // Mbed TLS asks for room for one block more than the input in the output buffer.
  uint8_t plain[kPieceSize + 16];
  while (remaining > 0) {
    // Mbed TLS 2.x GCM needs every piece but the last to be a whole number of
    // 16-byte blocks, so short reads are gathered into full pieces first.
    const uint64_t want = remaining < kPieceSize ? remaining : kPieceSize;
    if (!readExactly(input, piece, want)) return false;
    size_t produced = 0;
    // Lowered before the append, so that the reported offset lies behind the piece just read.
    remaining -= want;
    if (mbedtls_cipher_update(cipher, piece, static_cast<size_t>(want), plain, &produced) != 0 ||
        !appendAll(sink, plain, produced, end - static_cast<int64_t>(remaining))) {
      return false;
    }
  }
  // Finishing gives out what the cipher still holds and has to come before the tag check.
  size_t produced = 0;
  return mbedtls_cipher_finish(cipher, plain, &produced) == 0 &&
         appendAll(sink, plain, produced, end);
}

// The whole file is checked for its size before any key work, so a short file
// costs no derivation.
bool decryptInto(cIO_s* input, const EncryptionParameters& parameters, const char* password,
                 size_t password_length, const PlainSink& sink) {
  cIO_seek(input, 0, cIO_seekDirection_end);
  const int64_t file_size = cIO_tell(input);
  // The smallest accepted file has 52 + 16 = 68 bytes. Its body is empty, yet its tag is still
  // checked.
  if (file_size < static_cast<int64_t>(kAuthenticatedSize + kTagSize)) {
    return cReason_set(cReasonCode_decrypt, "encrypted container: %lld bytes, too short",
                       static_cast<long long>(file_size));
  }
  uint8_t tag[kTagSize];
  uint8_t authenticated[kAuthenticatedSize];
  // The position is still the end of the file, so stepping back 16 bytes lands on the tag. The
  // rewind and the read of the prefix then leave the input at offset 52, where decryptBody carries
  // on.
  if (cIO_seek(input, -static_cast<int64_t>(kTagSize), cIO_seekDirection_current) !=
          file_size - static_cast<int64_t>(kTagSize) ||
      !readExactly(input, tag, kTagSize) || cIO_seek(input, 0, cIO_seekDirection_start) != 0 ||
      !readExactly(input, authenticated, kAuthenticatedSize)) {
    return false;
  }

  uint8_t key[kKeySize];
  const bool derived = deriveKey(password, password_length, parameters, key);
  mbedtls_cipher_context_t cipher;
  mbedtls_cipher_init(&cipher);
  // GCM fixes this order: key and nonce, then the authenticated data, then the body, then the tag.
  // The first failing step skips the rest.
  const bool ok =
      derived && startDecryption(&cipher, key, parameters) &&
      mbedtls_cipher_update_ad(&cipher, authenticated, kAuthenticatedSize) == 0 &&
      decryptBody(&cipher, input, static_cast<uint64_t>(file_size) - kAuthenticatedSize - kTagSize,
                  sink) &&
      mbedtls_cipher_check_tag(&cipher, tag, kTagSize) == 0;
  // Covers a failed derivation, where startDecryption never ran to wipe the key.
  mbedtls_platform_zeroize(key, kKeySize);
  mbedtls_cipher_free(&cipher);
  if (!ok) {
    cReason_set(cReasonCode_decrypt,
                "encrypted container: the authentication tag does not match (wrong password or "
                "damaged file)");
  }
  return ok;
}

}  // namespace

extern "C" cIO_s* cGenericFile_encrypted_openWith(cIO_s* input, const cGenericFileHeader* header,
                                                  const char* password, size_t password_length,
                                                  cGenericFileUnpack* unpack) {
  // Keeps a reason from an earlier call from being taken for this one's, also on the returns below
  // that set none.
  cReason_clear();
  if (!input || !header) return nullptr;
  if (!headerAccepted(header)) {
    // The comma operator drops cReason_set's result, and the function returns the null pointer.
    return cReason_set(cReasonCode_container, "encrypted container: version %u or flags not read",
                       static_cast<unsigned>(header->version)),
           nullptr;
  }
  // A null password is accepted only with length zero, and the callback then passes an empty
  // string in its place.
  if (!password && password_length != 0) return nullptr;
  cGenericFileUnpack defaults;
  if (!unpack) {
    cGenericFileUnpack_init(&defaults, cUnpackLimits_default(), cGenericFile_defaultSpillThreshold,
                            nullptr, input);
    unpack = &defaults;
  }
  // A caller can lower the iteration limit but not raise it above the container's own maximum.
  const uint32_t maxIterations =
      std::min<uint32_t>(unpack->maxKeyIterations, cGenericFile_maxIterations);
  EncryptionParameters parameters;
  if (!readParameters(input, maxIterations, &parameters)) {
    return cReason_set(cReasonCode_malformed,
                       "encrypted container: parameters cut short or over %u key iterations",
                       static_cast<unsigned>(maxIterations)),
           nullptr;
  }

  return cGenericFilePayload_unpack(
      input, unpack, [&](cIO_s* payload, cGenericFileUnpack* counted) {
        // Output is counted against the budget handed to the callback, not against the `unpack` of
        // this function.
        return decryptInto(input, parameters, password ? password : "", password_length,
                           {payload, counted});
      });
}

extern "C" cIO_s* cGenericFile_encrypted_open(cIO_s* input, const cGenericFileHeader* header,
                                              const char* password, size_t password_length) {
  return cGenericFile_encrypted_openWith(input, header, password, password_length, nullptr);
}
