#ifndef VELQUIN_CREASON_H
#define VELQUIN_CREASON_H

/* Why a file was refused: a code for programs and a sentence for people,
 * naming the block, its file offset and the cause ("##CG at offset 0x1a8:
 * sample-reduction link present").
 *
 * The functions that refuse a file answer with null or false and cannot take
 * an out-parameter without changing their signatures (cMdf_open, the tree
 * load, the container readers), so the reason is left in a slot of the
 * calling thread, as errno is: read it right after the failing call. The
 * slot keeps the first reason recorded since it was last cleared, because
 * the innermost refusal site knows the cause; the callers it fails in turn
 * only know that something below them failed. Every public entry that can
 * refuse a file clears the slot when it starts. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "velquin/zf_log.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cReasonCode {
  cReasonCode_none = 0,
  cReasonCode_io = 1,          /* the stream failed or ended inside a block */
  cReasonCode_notMdf = 2,      /* no MDF identification at offset 0 */
  cReasonCode_version = 3,     /* an MDF version this reader does not read (MDF 3) */
  cReasonCode_malformed = 4,   /* a block breaks the format: id, length, link, field */
  cReasonCode_unsupported = 5, /* valid MDF this reader does not handle */
  cReasonCode_limit = 6,       /* a bound against hostile input was reached */
  cReasonCode_memory = 7,      /* an allocation failed */
  cReasonCode_checksum = 8,    /* a stored checksum does not match */
  cReasonCode_decompress = 9,  /* compressed data does not decode */
  cReasonCode_decrypt = 10,    /* wrong password or damaged encrypted data */
  cReasonCode_password = 11,   /* no password for an encrypted container */
  cReasonCode_container = 12   /* a container of a kind this reader does not know */
} cReasonCode;

/* Longer texts are cut; a reason is one line. */
#define cReason_textSize 256

typedef struct cReason {
  cReasonCode code;
  char text[cReason_textSize];
} cReason;

/* Fills a reason record (for callers that keep reasons of their own, such as
 * a warning per channel group). The text is cut to fit. */
void cReason_format(cReason* reason, cReasonCode code, const char* format, ...)
    ZF_LOG_PRINTF_CHECK(3, 4);

/* Empties the calling thread's slot. */
void cReason_clear(void);
/* Records a refusal in the calling thread's slot unless one is recorded
 * already. Always false, so a refusal site can return its result. */
bool cReason_set(cReasonCode code, const char* format, ...) ZF_LOG_PRINTF_CHECK(2, 3);
/* The same for a block: the text starts with its id and offset. */
bool cReason_setBlock(cReasonCode code, const char* blockId, uint64_t offset, const char* format,
                      ...) ZF_LOG_PRINTF_CHECK(4, 5);

/* The calling thread's last refusal: cReasonCode_none and "" when there is
 * none. The text stays valid until the slot changes. */
cReasonCode cReason_getCode(void);
const char* cReason_getText(void);
/* A stable name for the code ("malformed", "unsupported", ...). */
const char* cReasonCode_name(cReasonCode code);

/* Damage a read stepped over instead of failing (a compressed block that
 * does not inflate as it states): a file that opens can still lose records
 * to it. Kept in a slot of the calling thread beside the reason, so that a
 * caller who wants no such loss (strict reading) can ask after each call.
 * The slot keeps the first damage noted since it was last cleared. */
void cReason_noteDamage(cReasonCode code, const char* text);
/* The first damage noted since the last clear; null when none was. */
const cReason* cReason_getDamage(void);
void cReason_clearDamage(void);

/* Writes the bytes as text that is safe in any message: printable ASCII as
 * it is, every other byte as \xNN. The result is always terminated and cut
 * to fit; returns the output. */
const char* cReason_escape(char* out, size_t outSize, const void* bytes, size_t size);

#ifdef __cplusplus
}
#endif

#endif
