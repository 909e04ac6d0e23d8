/*
 * Presents a caller's block of bytes as a read-only stream. The constructor keeps the pointer
 * without copying, so the block must outlive the stream; reads and seeks change nothing but the
 * position.
 */
#include "velquin/cIO_memoryView.h"

#include <cstring>
#include <new>

#include "cIO_held.h"
#include "cIO_seekTarget.h"

namespace {

struct cIO_memoryView {
  cIO_s io;
  const unsigned char* data;
  uint64_t size;
  uint64_t position;
};

cIO_memoryView* self(cIO_s* stream) { return reinterpret_cast<cIO_memoryView*>(stream); }
const cIO_memoryView* self(const cIO_s* stream) {
  return reinterpret_cast<const cIO_memoryView*>(stream);
}

int64_t view_read(cIO_s* stream, void* buffer, uint64_t length) {
  cIO_memoryView* view = self(stream);
  return velquin_io::readHeld(view->data, view->size, &view->position, buffer, length);
}

// Refuses even a write of zero bytes.
int64_t view_write(cIO_s*, const void*, uint64_t) { return -1; }

int64_t view_tell(const cIO_s* stream) { return static_cast<int64_t>(self(stream)->position); }

// Beyond the end, as in a file: reads there give nothing.
int64_t view_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  cIO_memoryView* view = self(stream);
  uint64_t target = 0;
  if (!velquin_io::seekTarget(view->position, view->size, offset, origin, &target)) return -1;
  view->position = target;
  return static_cast<int64_t>(target);
}

// Frees the record alone; the bytes stay with the caller.
int view_close(cIO_s* stream) {
  delete self(stream);
  return 0;
}

const cIO_vtable_t kViewTable = {view_read, view_write, view_tell, view_seek, view_close};

}  // namespace

const unsigned char* velquin_io::memoryViewBytes(const cIO_s* stream, uint64_t* size) {
  if (stream->vtable != &kViewTable) return nullptr;
  *size = self(stream)->size;
  return self(stream)->data;
}

extern "C" cIO_s* cIO_memoryView_ctor(const void* data, uint64_t size) {
  // A null block is accepted when size is 0, because readHeld then returns 0 before it touches the
  // pointer.
  if (!data && size > 0) return nullptr;
  // seekTarget casts the size to int64_t, where a larger one would become a negative base for
  // seeks from the end.
  if (size > static_cast<uint64_t>(INT64_MAX)) return nullptr;
  cIO_memoryView* view = new (std::nothrow)
      cIO_memoryView{{&kViewTable}, static_cast<const unsigned char*>(data), size, 0};
  return view ? &view->io : nullptr;
}
