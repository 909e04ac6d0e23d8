/*
 * Inflates a zlib stream of known compressed length into a string that must come out at exactly
 * the stated length. The input is first brought together in one piece, lent or copied, and
 * libdeflate then decodes it in a single call. Only when libdeflate rejects the data does zlib go
 * over the same bytes, to find a more exact kind and text for the failure. Once decoding has
 * begun, a failure empties the output, so no partial result reaches the caller.
 */
#include "velquin/cInflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "velquin/cIO_memoryView.h"
#include "velquin/cIO_view.h"

namespace {

constexpr uint64_t kInputPiece = 64 * 1024;
constexpr uint64_t kFirstOutputPiece = 64 * 1024;
// zlib counts in 32-bit units.
constexpr uint64_t kLargestPiece = uint64_t{1} << 30;

// Where a failure is said: its text and its kind, each when the caller asks.
struct Failure {
  std::string* reason;
  cInflateFailure* kind;

  // Returns false whatever happens, so a step can report and fail in one statement. A later call
  // replaces what an earlier one said; sayWhyItFails builds on that.
  bool say(cInflateFailure failure, const std::string& text) const {
    if (reason) *reason = text;
    if (kind) *kind = failure;
    return false;
  }
};

class Inflater {
 public:
  Inflater() { ok_ = inflateInit(&stream_) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  // A copy would share the zlib state behind stream_ and end it a second time.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Good for one stream per object, since nothing resets the zlib state between runs.
  bool run(cIO_s* source, uint64_t compressedLength, uint64_t expectedLength, std::string* out,
           const Failure& failed) {
    if (!ok_) return failed.say(cInflateFailure::memory, "the inflater could not be set up");
    std::vector<unsigned char> input(std::min(compressedLength, kInputPiece));
    uint64_t unread = compressedLength;
    uint64_t produced = 0;
    out->clear();
    for (;;) {
      // The input buffer is refilled only once zlib has used all of it, because next_in points
      // into it. With a compressedLength of 0 nothing is read, and the Z_BUF_ERROR case below ends
      // the loop.
      if (stream_.avail_in == 0 && unread > 0) {
        const uint64_t piece = std::min(unread, kInputPiece);
        if (cIO_read(source, input.data(), piece) != static_cast<int64_t>(piece)) {
          return failed.say(cInflateFailure::cutShort,
                            "its compressed data is cut short by the end of the file");
        }
        unread -= piece;
        stream_.next_in = input.data();
        stream_.avail_in = static_cast<uInt>(piece);
      }
      if (produced == out->size()) {
        // One byte of room past the stated length shows output that overruns it.
        const uint64_t room = expectedLength - std::min(expectedLength, produced) + 1;
        // The output about doubles each time, up to the stated length plus one. For 100000 stated
        // bytes the first step gives 65536, the second the remaining 34465, 100001 in all. The
        // largest piece keeps avail_out within its 32 bits.
        const uint64_t grow =
            std::min({room, std::max(kFirstOutputPiece, produced), kLargestPiece});
        out->resize(produced + grow);
      }
      // Set anew in each round, as the resize above may have moved the string's memory.
      stream_.next_out = reinterpret_cast<Bytef*>(&(*out)[produced]);
      stream_.avail_out = static_cast<uInt>(out->size() - produced);
      const int result = inflate(&stream_, Z_NO_FLUSH);
      produced = out->size() - stream_.avail_out;
      // Checked before the end of the stream is, so output that overruns and ends in the same call
      // is still reported as too long.
      if (produced > expectedLength) {
        return failed.say(
            cInflateFailure::otherLength,
            "it inflates to more than its stated " + std::to_string(expectedLength) + " bytes");
      }
      if (result == Z_STREAM_END) break;
      // Z_BUF_ERROR alone only says that this call made no progress. It means a cut stream once
      // all input has been handed over and used up; otherwise the loop goes on with more input or
      // more room.
      if (result == Z_BUF_ERROR && stream_.avail_in == 0 && unread == 0) {
        return failed.say(cInflateFailure::otherLength,
                          "its deflate stream ends early, after " + std::to_string(produced) +
                              " of " + std::to_string(expectedLength) + " bytes");
      }
      // A stream that asks for a preset dictionary (Z_NEED_DICT) ends here too; zlib may leave msg
      // null, hence the fallback text.
      if (result != Z_OK && result != Z_BUF_ERROR) {
        return failed.say(cInflateFailure::notDeflate,
                          std::string("it is not valid deflate data (") +
                              (stream_.msg ? stream_.msg : "zlib error") + ")");
      }
    }
    out->resize(produced);
    if (produced != expectedLength)
      return failed.say(cInflateFailure::otherLength, otherLength(produced, expectedLength));
    return true;
  }

  static std::string otherLength(uint64_t produced, uint64_t expectedLength) {
    return "it inflates to " + std::to_string(produced) + " bytes, not its stated " +
           std::to_string(expectedLength);
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// Deflate codes a run of 258 bytes in one bit at best: a stream stating more
// than this many bytes per compressed byte cannot be true, and is refused
// before any memory is taken for it.
constexpr uint64_t kMostBytesPerCompressedByte = 1032;

struct DecompressorCloser {
  void operator()(libdeflate_decompressor* decompressor) const {
    libdeflate_free_decompressor(decompressor);
  }
};

// The compressed bytes where they lie when the stream lends them (a mapped
// file), else read into memory that grows as they arrive; the stream stands
// behind them afterwards either way.
class CompressedInput {
 public:
  bool load(cIO_s* source, uint64_t length, const Failure& failed) {
    const int64_t at = cIO_tell(source);
    uint64_t available = 0;
    const uint8_t* lent =
        at >= 0 ? cIO_view(source, static_cast<uint64_t>(at), &available) : nullptr;
    // A lent view counts only when it covers the whole length; a shorter one falls through to the
    // copying loop, which reads on from the current position. The last condition keeps at + length
    // from overflowing.
    if (lent && available >= length && length <= static_cast<uint64_t>(INT64_MAX - at)) {
      bytes_ = lent;
      length_ = length;
      cIO_seek(source, at + static_cast<int64_t>(length), cIO_seekDirection_start);
      return true;
    }
    // Memory grows by at most 64 KiB ahead of the bytes that really arrive, so a huge stated
    // length on a short file ends at the first short read instead of reserving everything up
    // front.
    while (copy_.size() < length) {
      const uint64_t piece = std::min<uint64_t>(length - copy_.size(), kInputPiece);
      const size_t before = copy_.size();
      copy_.resize(before + piece);
      if (cIO_read(source, copy_.data() + before, piece) != static_cast<int64_t>(piece)) {
        return failed.say(cInflateFailure::cutShort,
                          "its compressed data is cut short by the end of the file");
      }
    }
    bytes_ = copy_.data();
    length_ = length;
    return true;
  }
  const uint8_t* bytes() const { return bytes_; }
  uint64_t length() const { return length_; }

 private:
  std::vector<uint8_t> copy_;
  // Points into copy_ or into memory the source lends, so the source has to stay open while the
  // bytes are in use, and a copied object would still point at the original's bytes.
  const uint8_t* bytes_ = nullptr;
  uint64_t length_ = 0;
};

// zlib inflates it again, step by step, to say how it fails: libdeflate only
// tells that it does.
bool sayWhyItFails(const CompressedInput& input, uint64_t expectedLength, const Failure& failed) {
  // Said first as the fallback: it stands when the view cannot be made or when zlib finds no
  // fault, and the run below replaces it otherwise.
  failed.say(cInflateFailure::notDeflate, "it is not valid deflate data");
  std::unique_ptr<cIO_s, int (*)(cIO_s*)> view(cIO_memoryView_ctor(input.bytes(), input.length()),
                                               cIO_close);
  std::string ignored;
  if (view) Inflater().run(view.get(), input.length(), expectedLength, &ignored, failed);
  return false;
}

bool inflateWhole(const CompressedInput& input, uint64_t expectedLength, std::string* out,
                  const Failure& failed) {
  // Division rounded up, without a sum that could overflow near the top of the range: 1032 stated
  // bytes need at least 1 compressed byte, 1033 need 2.
  const uint64_t leastCompressed = expectedLength / kMostBytesPerCompressedByte +
                                   (expectedLength % kMostBytesPerCompressedByte != 0);
  if (leastCompressed > input.length()) {
    return failed.say(cInflateFailure::otherLength,
                      "it states " + std::to_string(expectedLength) + " bytes, more than its " +
                          std::to_string(input.length()) + " compressed bytes can inflate to");
  }
  std::unique_ptr<libdeflate_decompressor, DecompressorCloser> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) return failed.say(cInflateFailure::memory, "the inflater could not be set up");
  // One byte of room past the stated length shows output that overruns it.
  out->resize(expectedLength + 1);
  size_t produced = 0;
  const libdeflate_result result = libdeflate_zlib_decompress(
      decompressor.get(), input.bytes(), input.length(), &(*out)[0], out->size(), &produced);
  // The spare byte splits an overrun into two cases: exactly one byte too many still fits and
  // succeeds, more than that runs out of space.
  if (result == LIBDEFLATE_INSUFFICIENT_SPACE ||
      (result == LIBDEFLATE_SUCCESS && produced > expectedLength)) {
    return failed.say(cInflateFailure::otherLength, "it inflates to more than its stated " +
                                                        std::to_string(expectedLength) + " bytes");
  }
  if (result != LIBDEFLATE_SUCCESS) return sayWhyItFails(input, expectedLength, failed);
  out->resize(produced);
  // Only output that is too short gets here, since longer output has returned above.
  if (produced != expectedLength) {
    return failed.say(cInflateFailure::otherLength,
                      Inflater::otherLength(produced, expectedLength));
  }
  return true;
}

}  // namespace

// The source must stand at the first compressed byte. A null source or out returns false without
// touching reason or failure.
bool cInflate_exact(cIO_s* source, uint64_t compressedLength, uint64_t expectedLength,
                    std::string* out, std::string* reason, cInflateFailure* failure) {
  if (!source || !out) return false;
  const Failure failed{reason, failure};
  if (failure) *failure = cInflateFailure::none;
  try {
    CompressedInput input;
    const bool ok = input.load(source, compressedLength, failed) &&
                    inflateWhole(input, expectedLength, out, failed);
    // Swapping with an empty string gives the memory back, where clear() could keep the capacity.
    if (!ok) std::string().swap(*out);
    return ok;
  } catch (const std::exception&) {
    // The output is released before the failure text is built, as that text may need memory
    // itself.
    std::string().swap(*out);
    return failed.say(cInflateFailure::memory, "memory ran out while inflating it");
  }
}
