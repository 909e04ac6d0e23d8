#ifndef VELQUIN_CIO_H
#define VELQUIN_CIO_H

/* The byte-stream interface every reader and writer of the core goes through.
 * A stream is a record whose first member points to a constant table of five
 * operations; the implementation's state follows it. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cIO_seekDirection_t {
  cIO_seekDirection_start = 0,
  cIO_seekDirection_current = 1,
  cIO_seekDirection_end = 2
} cIO_seekDirection_t;

typedef struct cIO_s cIO_s;

typedef struct cIO_vtable_t {
  int64_t (*read)(cIO_s* stream, void* buffer, uint64_t length);
  int64_t (*write)(cIO_s* stream, const void* data, uint64_t length);
  int64_t (*tell)(const cIO_s* stream);
  int64_t (*seek)(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin);
  int (*close)(cIO_s* stream);
} cIO_vtable_t;

struct cIO_s {
  const cIO_vtable_t* vtable;
};

/* Dispatch: a missing operation answers -2 (close answers 0). */
int64_t cIO_read(cIO_s* stream, void* buffer, uint64_t length);
int64_t cIO_write(cIO_s* stream, const void* data, uint64_t length);
int64_t cIO_tell(const cIO_s* stream);
int64_t cIO_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin);
int cIO_close(cIO_s* stream);

/* Bytes every cIO_read of this thread delivered so far, at every layer: a
 * read-ahead buffer's refill counts as well as what it hands on. What a
 * reader copies, against the size of what it reads. */
uint64_t cIO_bytesReadOnThisThread(void);

bool cIO_pushLocation(const cIO_s* stream, uint64_t* location);
bool cIO_popLocation(cIO_s* stream, const uint64_t* location);
int64_t cIO_getSize(cIO_s* stream);
/* The size as it is now: a mapped file's from its file (its mapping keeps the
 * size it had when opened), any other stream's as cIO_getSize finds it. */
int64_t cIO_getSizeNow(cIO_s* stream);
void cIO_cat(cIO_s* source, cIO_s* destination);

/* A file opened for reading is mapped into memory where it can be (a regular,
 * non-empty file): its size is then the one it had when opened, and
 * cIO_view lends its bytes. */
enum { cIO_file_modeRead = 0, cIO_file_modeWrite = 1, cIO_file_modeReadWrite = 2 };
cIO_s* cIO_file_open(const char* path, int mode);

#ifdef __cplusplus
}
#endif

#endif
