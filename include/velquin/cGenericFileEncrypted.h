#ifndef VELQUIN_CGENERICFILEENCRYPTED_H
#define VELQUIN_CGENERICFILEENCRYPTED_H

/* Reader of encrypted containers (kind 0x11): AES-256-GCM under a key derived
 * from a password with PBKDF2-HMAC-SHA-256. The 52 bytes in front of the
 * ciphertext are authenticated together with it by the 16-byte tag at the end
 * of the file. */

#include <stddef.h>

#include "velquin/cGenericFile.h"
#include "velquin/cGenericFileUnpack.h"
#include "velquin/cIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The highest PBKDF2 iteration count a container may state. The derivation
 * runs the count the file states, so without a ceiling a crafted header could
 * keep the process busy for hours. */
enum { cGenericFile_maxIterations = 5000000 };

/* Decrypts and authenticates the whole payload. The input is read,
 * not taken over, and is left at an unspecified position; the password is used
 * only during this call and is not copied. Null on any failure, a wrong
 * password included; nothing is logged. The returned stream is positioned at
 * the end of the plaintext. */
cIO_s* cGenericFile_encrypted_open(cIO_s* input, const cGenericFileHeader* header,
                                   const char* password, size_t password_length);

/* The same within the size limit and memory threshold of `unpack` (null: the
 * defaults, for this input alone); see cGenericFile_compressed_openWith. */
cIO_s* cGenericFile_encrypted_openWith(cIO_s* input, const cGenericFileHeader* header,
                                       const char* password, size_t password_length,
                                       cGenericFileUnpack* unpack);

#ifdef __cplusplus
}
#endif

#endif
