#ifndef VELQUIN_FUZZ_SUPPORT_H
#define VELQUIN_FUZZ_SUPPORT_H
/* Shared by the fuzz targets: every input reaches the core through a memory
 * stream (no temporary files), and the few choices a target makes besides the
 * file bytes (piece sizes, parameters) come from the input itself, so that a
 * replayed input takes exactly the path the fuzzer saw. */

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "velquin/cIO.h"
#include "velquin/cIO_buffer.h"
#include "velquin/cIO_memoryAlloc.h"
#include "velquin/cMdf.h"
#include "velquin/zf_log.h"

namespace fuzz {

// What the file targets let one input inflate to. Inputs are at most 64 KiB;
// a deflate bomb of one-byte records would otherwise be millions of records
// walked several times over, seconds for one input without new code reached.
constexpr uint64_t kInflateBytes = uint64_t{1} << 20;

struct StreamCloser {
  void operator()(cIO_s* stream) const { cIO_close(stream); }
};
using StreamPtr = std::unique_ptr<cIO_s, StreamCloser>;

// A memory stream holding the bytes, positioned at 0.
inline StreamPtr memoryStream(const uint8_t* data, size_t size) {
  StreamPtr stream(cIO_memoryAlloc_ctor());
  if (!stream) return stream;
  if (size != 0 && cIO_write(stream.get(), data, size) != static_cast<int64_t>(size)) {
    return StreamPtr();
  }
  cIO_seek(stream.get(), 0, cIO_seekDirection_start);
  return stream;
}

struct FileCloser {
  void operator()(cMdf* file) const { cMdf_close(file); }
};
using FilePtr = std::unique_ptr<cMdf, FileCloser>;

// Takes parameters from the front of the input; what is left is the payload.
class InputSplitter {
 public:
  InputSplitter(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t takeByte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// A small deterministic generator for piece sizes, seeded from the input.
class PieceSizes {
 public:
  explicit PieceSizes(uint32_t seed) : state_(seed * 2654435761u + 1u) {}

  // 1 to limit, biased towards small pieces so that every suspension point of
  // an incremental reader gets exercised.
  size_t next(size_t limit) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    const size_t cap = (state_ & 3) == 0 ? limit : (limit < 16 ? limit : 16);
    return 1 + (state_ >> 8) % cap;
  }

 private:
  uint32_t state_;
};

// A read-only view of another stream that hands out short counts of random
// size, as pipes and Python file objects may: readers must not take a short
// read for the end of the data.
class TrickleStream {
 public:
  TrickleStream(cIO_s* inner, uint32_t seed) : base_{&kTable}, inner_(inner), sizes_(seed) {}
  TrickleStream(const TrickleStream&) = delete;
  TrickleStream& operator=(const TrickleStream&) = delete;

  cIO_s* stream() { return &base_; }

 private:
  static TrickleStream* self(cIO_s* stream) { return reinterpret_cast<TrickleStream*>(stream); }
  static const TrickleStream* self(const cIO_s* stream) {
    return reinterpret_cast<const TrickleStream*>(stream);
  }
  static int64_t read(cIO_s* stream, void* buffer, uint64_t length) {
    if (length == 0) return 0;
    const size_t limit = length > 1u << 20 ? size_t{1} << 20 : static_cast<size_t>(length);
    return cIO_read(self(stream)->inner_, buffer, self(stream)->sizes_.next(limit));
  }
  static int64_t write(cIO_s*, const void*, uint64_t) { return -1; }
  static int64_t tell(const cIO_s* stream) { return cIO_tell(self(stream)->inner_); }
  static int64_t seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
    return cIO_seek(self(stream)->inner_, offset, origin);
  }
  static int close(cIO_s*) { return 0; }
  static constexpr cIO_vtable_t kTable = {read, write, tell, seek, close};

  cIO_s base_;  // first member: the stream functions cast back to this record
  cIO_s* inner_;
  PieceSizes sizes_;
};

// A writable stream over a vector that, like a file, accepts seeks past its
// end and fills the gap with zeros when written there; positions beyond
// `limit` are refused, so that a tree placing blocks far out costs nothing.
class SparseStream {
 public:
  explicit SparseStream(size_t limit) : base_{&kTable}, limit_(limit) {}
  SparseStream(const SparseStream&) = delete;
  SparseStream& operator=(const SparseStream&) = delete;

  cIO_s* stream() { return &base_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // True once a write or seek was refused for reaching beyond the limit.
  bool beyondLimit() const { return beyond_limit_; }

 private:
  static SparseStream* self(cIO_s* stream) { return reinterpret_cast<SparseStream*>(stream); }
  static const SparseStream* self(const cIO_s* stream) {
    return reinterpret_cast<const SparseStream*>(stream);
  }
  static int64_t read(cIO_s* stream, void* buffer, uint64_t length) {
    SparseStream* sparse = self(stream);
    if (sparse->position_ >= sparse->bytes_.size()) return 0;
    const size_t available = sparse->bytes_.size() - sparse->position_;
    const size_t count = length < available ? static_cast<size_t>(length) : available;
    std::copy_n(sparse->bytes_.begin() + static_cast<std::ptrdiff_t>(sparse->position_), count,
                static_cast<uint8_t*>(buffer));
    sparse->position_ += count;
    return static_cast<int64_t>(count);
  }
  static int64_t write(cIO_s* stream, const void* data, uint64_t length) {
    SparseStream* sparse = self(stream);
    if (length > sparse->limit_ - sparse->position_) {
      sparse->beyond_limit_ = true;
      return -1;
    }
    const size_t end = sparse->position_ + static_cast<size_t>(length);
    if (end > sparse->bytes_.size()) sparse->bytes_.resize(end);
    std::copy_n(static_cast<const uint8_t*>(data), static_cast<size_t>(length),
                sparse->bytes_.begin() + static_cast<std::ptrdiff_t>(sparse->position_));
    sparse->position_ = end;
    return static_cast<int64_t>(length);
  }
  static int64_t tell(const cIO_s* stream) { return static_cast<int64_t>(self(stream)->position_); }
  static int64_t seek(cIO_s* stream, int64_t offset, cIO_seekDirection_t origin) {
    SparseStream* sparse = self(stream);
    int64_t base = 0;
    if (origin == cIO_seekDirection_current) base = static_cast<int64_t>(sparse->position_);
    if (origin == cIO_seekDirection_end) base = static_cast<int64_t>(sparse->bytes_.size());
    if (offset > INT64_MAX - base) {
      sparse->beyond_limit_ = true;
      return -1;
    }
    const int64_t target = base + offset;
    if (target < 0) return -1;
    if (static_cast<uint64_t>(target) > sparse->limit_) {
      sparse->beyond_limit_ = true;
      return -1;
    }
    sparse->position_ = static_cast<size_t>(target);
    return target;
  }
  static int close(cIO_s*) { return 0; }
  static constexpr cIO_vtable_t kTable = {read, write, tell, seek, close};

  cIO_s base_;  // first member: the stream functions cast back to this record
  size_t limit_;
  size_t position_ = 0;
  bool beyond_limit_ = false;
  std::vector<uint8_t> bytes_;
};

// The input as a source of file bytes: a memory stream holding it, read
// directly or, for inputs of even size, through a view that returns short
// counts. The memory stream may be closed early (`closeMemory`) to show that
// nothing made from the source still reads it.
class InputSource {
 public:
  InputSource(const uint8_t* data, size_t size)
      : memory_(memoryStream(data, size)),
        trickle_(memory_.get(), static_cast<uint32_t>(size)),
        short_reads_(size % 2 == 0) {}
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  // Null when the memory stream could not be made.
  cIO_s* stream() {
    if (!memory_) return nullptr;
    return short_reads_ ? trickle_.stream() : memory_.get();
  }
  void closeMemory() { memory_.reset(); }

 private:
  StreamPtr memory_;
  TrickleStream trickle_;
  bool short_reads_;
};

// The input as the binding reads a file: the source above behind the
// read-ahead buffer, whose size varies with the input (the binding's own size
// for every third one), so that records and blocks straddle refills.
class BufferedInput {
 public:
  static constexpr uint64_t kBinderBufferSize = 262144;

  BufferedInput(const uint8_t* data, size_t size) : source_(data, size) {
    if (source_.stream()) {
      buffered_.reset(cIO_bufferAlloc_ctor(source_.stream(), false,
                                           size % 3 == 0 ? kBinderBufferSize : 1 + size % 97));
    }
  }

  // Null when a stream could not be made.
  cIO_s* stream() { return buffered_.get(); }

 private:
  InputSource source_;  // first member: outlives the buffer reading it
  StreamPtr buffered_;
};

// Writing log lines would only slow the fuzzer down.
inline void discardLogLines() {
  zf_log_set_output_v(ZF_LOG_PUT_STD, nullptr, [](const zf_log_message*, void*) {});
}

// A broken invariant is a finding: abort so that the fuzzer keeps the input
// and the replay test fails loudly.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz

// Each target is a single translation unit including this header, so the
// definition exists once per binary. Refusals are logged; the lines are
// formatted (hostile bytes reach the formatter) but not written.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discardLogLines();
  return 0;
}

#endif
