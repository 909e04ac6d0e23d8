/*
 * Holds a stream's content in memory up to a threshold and in a temporary file beyond it. A write
 * or a seek from the end that lengthens the content goes through growTo, which either enlarges the
 * memory block or calls moveToDisk; the move happens once and is not undone. From then on fd, no
 * longer -1, tells each operation to use the file instead of memory. Steps that fail while growing
 * or writing leave a message in the record for cIO_spill_error.
 */
#include "velquin/cIO_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cIO_seekTarget.h"

namespace {

struct cIO_spill {
  cIO_s io;
  // Largest content kept in memory: exactly this many bytes still stay there, one more moves them
  // to disk. With 0, the first byte written goes to disk.
  uint64_t threshold;
  uint64_t length;  // highest position ever written
  uint64_t position;
  uint64_t capacity;
  unsigned char* memory;  // the content until it spills
  int fd;                 // the temporary file once it spilled, else -1
  std::string directory;
  char error[192];
};

cIO_spill* self(cIO_s* stream) { return reinterpret_cast<cIO_spill*>(stream); }
const cIO_spill* self(const cIO_s* stream) { return reinterpret_cast<const cIO_spill*>(stream); }

// Reads errno, so it has to be called before any cleanup that could change it. Returning false
// lets a caller report and fail in one statement.
bool fail(cIO_spill* spill, const char* what, const std::string& where) {
  std::snprintf(spill->error, sizeof spill->error, "%s %s: %s", what, where.c_str(),
                std::strerror(errno));
  return false;
}

// An empty directory means none was chosen. TMPDIR is looked up at each call, so its value counts
// when the content spills, not when the stream is created.
std::string directoryFor(const cIO_spill* spill) {
  if (!spill->directory.empty()) return spill->directory;
  const char* fromEnvironment = std::getenv("TMPDIR");
  return fromEnvironment && *fromEnvironment ? fromEnvironment : "/tmp";
}

// The file gets no name at all where the file system allows it; elsewhere
// the random name lives only between mkostemp and unlink.
int openAnonymous(const std::string& directory) {
#ifdef O_TMPFILE
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  // These three errors lead to the named file below; any other, such as a missing directory, is
  // returned as the failure.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
  std::string name = directory + "/.velquin-spill-XXXXXX";
  // mkostemp replaces the X characters in place, so name holds the real path for unlink.
  const int named = ::mkostemp(&name[0], O_CLOEXEC);
  if (named < 0) return -1;
  if (::unlink(name.c_str()) != 0) {
    const int saved = errno;
    ::close(named);
    // close may overwrite errno, which the caller's message needs from unlink.
    errno = saved;
    return -1;
  }
  return named;
}

// pwrite may take fewer bytes than asked, so the loop advances by what was done and retries when a
// signal interrupts it. The offset is passed each time; the descriptor's own position plays no
// part.
bool writeAt(int fd, const unsigned char* data, uint64_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t done = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    length -= static_cast<uint64_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return true;
}

bool readAt(int fd, unsigned char* out, uint64_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t done = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    // A result of 0 means the file ended before length bytes were read, which counts as failure
    // here.
    if (done <= 0) return false;
    out += done;
    length -= static_cast<uint64_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return true;
}

bool moveToDisk(cIO_spill* spill) {
  const std::string directory = directoryFor(spill);
  const int fd = openAnonymous(directory);
  if (fd < 0) return fail(spill, "could not create a temporary file in", directory);
  if (!writeAt(fd, spill->memory, spill->length, 0)) {
    fail(spill, "could not write a temporary file in", directory);
    ::close(fd);
    return false;
  }
  // Memory is released only after the whole content is in the file, so a failed move leaves the
  // stream intact and still in memory.
  std::free(spill->memory);
  spill->memory = nullptr;
  spill->capacity = 0;
  spill->fd = fd;
  return true;
}

// Doubles like the memory stream, but never past the threshold: the content
// moves to disk before it would need more.
bool reserve(cIO_spill* spill, uint64_t needed) {
  if (needed <= spill->capacity) return true;
  uint64_t capacity = spill->capacity == 0 ? 4096 : spill->capacity;
  while (capacity < needed) capacity *= 2;
  // growTo has already moved anything larger to disk, so needed fits the threshold and the cut
  // still leaves enough. With threshold 10000 and 9000 needed, capacity goes 4096, 8192, 16384 and
  // is cut to 10000.
  if (capacity > spill->threshold) capacity = spill->threshold;
  void* grown = std::realloc(spill->memory, capacity);
  if (!grown) {
    std::snprintf(spill->error, sizeof spill->error, "out of memory for %llu bytes",
                  static_cast<unsigned long long>(capacity));
    return false;
  }
  spill->memory = static_cast<unsigned char*>(grown);
  spill->capacity = capacity;
  return true;
}

// Makes room for content up to `end`, zero-filling from the old end: in
// memory explicitly, on disk by the file system (a gap reads as zeros).
bool growTo(cIO_spill* spill, uint64_t end) {
  // Leaves length alone: the callers raise it once their own step has succeeded.
  if (spill->fd < 0 && end > spill->threshold && !moveToDisk(spill)) return false;
  if (spill->fd >= 0) return true;
  if (!reserve(spill, end)) return false;
  if (end > spill->length) std::memset(spill->memory + spill->length, 0, end - spill->length);
  return true;
}

int64_t spill_read(cIO_s* stream, void* buffer, uint64_t length) {
  cIO_spill* spill = self(stream);
  if (spill->position >= spill->length) return 0;
  const uint64_t available = spill->length - spill->position;
  const uint64_t count = length < available ? length : available;
  auto* out = static_cast<unsigned char*>(buffer);
  if (spill->fd < 0) {
    std::memcpy(out, spill->memory + spill->position, count);
  } else if (!readAt(spill->fd, out, count, spill->position)) {
    return -1;
  }
  // Position moves after the bytes have arrived, so a failed read can be repeated from the same
  // place.
  spill->position += count;
  return static_cast<int64_t>(count);
}

int64_t spill_write(cIO_s* stream, const void* data, uint64_t length) {
  cIO_spill* spill = self(stream);
  if (length > static_cast<uint64_t>(INT64_MAX) - spill->position) return -1;
  const uint64_t end = spill->position + length;
  // Overwriting inside the existing content needs no room and skips this.
  if (end > spill->length && !growTo(spill, end)) return -1;
  const auto* in = static_cast<const unsigned char*>(data);
  if (spill->fd < 0) {
    if (length > 0) std::memcpy(spill->memory + spill->position, in, length);
  } else if (!writeAt(spill->fd, in, length, spill->position)) {
    fail(spill, "could not write a temporary file in", directoryFor(spill));
    return -1;
  }
  spill->position = end;
  if (end > spill->length) spill->length = end;
  return static_cast<int64_t>(length);
}

int64_t spill_tell(const cIO_s* stream) { return static_cast<int64_t>(self(stream)->position); }

int64_t spill_seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
  cIO_spill* spill = self(stream);
  uint64_t end = 0;
  if (!velquin_io::seekTarget(spill->position, spill->length, offset, origin, &end)) return -1;
  // Seeking beyond the end from the end means "make the content this long".
  if (origin == cIO_seekDirection_end && end > spill->length) {
    if (!growTo(spill, end)) return -1;
    // On disk growTo adds no bytes, so the file is lengthened here. With threshold 4096 and length
    // 4000, a seek 200 past the end first moves 4000 bytes to disk, then extends the file to 4200.
    if (spill->fd >= 0 && ::ftruncate(spill->fd, static_cast<off_t>(end)) != 0) {
      fail(spill, "could not extend a temporary file in", directoryFor(spill));
      return -1;
    }
    spill->length = end;
  }
  spill->position = end;
  return static_cast<int64_t>(end);
}

int spill_close(cIO_s* stream) {
  if (!stream) return -1;
  cIO_spill* spill = self(stream);
  std::free(spill->memory);
  // The file has no name by now, so closing its descriptor also gives its space back.
  const int rc = spill->fd >= 0 ? ::close(spill->fd) : 0;
  delete spill;
  return rc == 0 ? 0 : -1;
}

const cIO_vtable_t kSpillTable = {spill_read, spill_write, spill_tell, spill_seek, spill_close};

}  // namespace

extern "C" {

cIO_s* cIO_spill_ctor(uint64_t threshold, const char* directory) {
  auto* spill = new (std::nothrow)
      cIO_spill{{&kSpillTable}, threshold, 0, 0, 0, nullptr, -1, std::string(), {0}};
  if (!spill) return nullptr;
  // Copying the path can throw, and the exception must not leave a function with C linkage.
  try {
    if (directory) spill->directory = directory;
  } catch (const std::bad_alloc&) {
    delete spill;
    return nullptr;
  }
  return &spill->io;
}

// Reports the allocated capacity, not the content's length, and 0 once the content is on disk. The
// stream's kind is not checked here or in the two functions below, so it must come from
// cIO_spill_ctor.
uint64_t cIO_spill_memoryBytes(const cIO_s* stream) {
  return stream && self(stream)->fd < 0 ? self(stream)->capacity : 0;
}

bool cIO_spill_onDisk(const cIO_s* stream) { return stream && self(stream)->fd >= 0; }

// The text lives inside the stream: it is empty until a failure is recorded, is replaced by the
// next one, and must not be used after close.
const char* cIO_spill_error(const cIO_s* stream) { return stream ? self(stream)->error : ""; }

}  // extern "C"
