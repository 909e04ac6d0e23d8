/*
 * Shows a section of another stream as a stream of its own, with positions counted from start. It
 * stores no position: tell and seek translate the inner stream's, and reads and writes continue
 * from wherever that stream stands, cut off at end if there is one. Moving the inner stream
 * directly therefore moves this one too, and it must stay open while the window is in use.
 */
#include "velquin/cIO_scoped.h"

#include <new>

namespace {

struct cIO_scoped {
  cIO_s io;
  cIO_s* inner;  // not owned
  int64_t start;
  int64_t end;  // <= 0: no end of its own
};

cIO_scoped* self(cIO_s* stream) { return reinterpret_cast<cIO_scoped*>(stream); }
const cIO_scoped* self(const cIO_s* stream) { return reinterpret_cast<const cIO_scoped*>(stream); }

bool hasEnd(const cIO_scoped* window) { return window->end > 0; }

// How many of the wanted bytes lie before the window's end; negative when the
// inner stream cannot tell where it is.
int64_t boundedLength(const cIO_scoped* window, uint64_t wanted) {
  const uint64_t cap = static_cast<uint64_t>(INT64_MAX);
  if (!hasEnd(window)) return static_cast<int64_t>(wanted < cap ? wanted : cap);
  const int64_t position = cIO_tell(window->inner);
  if (position < 0) return -1;
  if (position >= window->end) return 0;
  // With end 200, the inner stream at 190 and 50 bytes wanted, 10 are allowed.
  const uint64_t available = static_cast<uint64_t>(window->end - position);
  return static_cast<int64_t>(wanted < available ? wanted : available);
}

int64_t scoped_read(cIO_s* stream, void* buffer, uint64_t length) {
  cIO_scoped* window = self(stream);
  if (!window->inner) return -1;
  const int64_t count = boundedLength(window, length);
  // Passes on both outcomes that move no bytes: 0 at the window's end, -1 when the inner position
  // is unknown.
  if (count <= 0) return count;
  return cIO_read(window->inner, buffer, static_cast<uint64_t>(count));
}

int64_t scoped_write(cIO_s* stream, const void* data, uint64_t length) {
  cIO_scoped* window = self(stream);
  if (!window->inner) return -1;
  const int64_t count = boundedLength(window, length);
  if (count <= 0) return count;
  return cIO_write(window->inner, data, static_cast<uint64_t>(count));
}

int64_t scoped_tell(const cIO_s* stream) {
  const cIO_scoped* window = self(stream);
  if (!window->inner) return -1;
  const int64_t position = cIO_tell(window->inner);
  if (position < 0) return position;
  if (hasEnd(window) && position > window->end) return -1;
  int64_t relative = 0;
  if (__builtin_sub_overflow(position, window->start, &relative)) return -1;
  return relative;
}

int64_t scoped_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  cIO_scoped* window = self(stream);
  if (!window->inner) return -1;
  int64_t base = 0;
  switch (origin) {
    case cIO_seekDirection_start:
      base = window->start;
      break;
    case cIO_seekDirection_current:
      base = cIO_tell(window->inner);
      if (base < 0) return -1;
      break;
    case cIO_seekDirection_end:
      base = hasEnd(window) ? window->end : cIO_getSize(window->inner);
      if (base < 0) return -1;
      break;
    default:
      return -1;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) {
    target = offset < 0 ? INT64_MIN : INT64_MAX;  // clamped below anyway
  }
  // Start is applied last, so it wins should end lie before it. With start 100 and end 200, offset
  // 150 from the start aims at 250, lands on 200 and returns 100; offset -20 lands on 100 and
  // returns 0.
  if (hasEnd(window) && target > window->end) target = window->end;
  if (target < window->start) target = window->start;
  // Reached when start itself is negative, since the clamp above otherwise lifts the target to 0
  // or more.
  if (target < 0) return -1;
  if (cIO_seek(window->inner, target, cIO_seekDirection_start) != target) return -1;
  int64_t relative = 0;
  if (__builtin_sub_overflow(target, window->start, &relative)) return -1;
  return relative;
}

// The inner stream is left open for its owner.
int scoped_close(cIO_s* stream) {
  delete self(stream);
  return 0;
}

const cIO_vtable_t kScopedTable = {scoped_read, scoped_write, scoped_tell, scoped_seek,
                                   scoped_close};

}  // namespace

extern "C" cIO_s* cIO_scoped_ctor(cIO_s* inner, int64_t start, int64_t end) {
  if (!inner) return nullptr;
  cIO_scoped* window = new (std::nothrow) cIO_scoped{{&kScopedTable}, inner, start, end};
  if (!window) return nullptr;
  // Creating a window moves the inner stream, so that the first read begins at start.
  cIO_seek(inner, start, cIO_seekDirection_start);
  return &window->io;
}
