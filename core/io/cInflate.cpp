/*
 * Inflates a zlib stream of known compressed length into a string and accepts the result only if
 * it has exactly the stated length. cInflate_exact makes one Inflater per call, and its run method
 * alternates between refilling a fixed input buffer and growing the output until zlib reports the
 * end. Every failure in run goes through fail, and the caller then empties the output, so partial
 * data is not handed out.
 */
#include "velquin/cInflate.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace {

constexpr uint64_t kInputPiece = 64 * 1024;
constexpr uint64_t kFirstOutputPiece = 64 * 1024;
// zlib counts in 32-bit units.
constexpr uint64_t kLargestPiece = uint64_t{1} << 30;

class Inflater {
 public:
  // The result is kept because a constructor cannot return it: run refuses to work without it, and
  // the destructor ends only a stream that was set up.
  Inflater() { ok_ = inflateInit(&stream_) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool run(cIO_s* source, uint64_t compressedLength, uint64_t expectedLength, std::string* out,
           std::string* reason) {
    if (!ok_) return fail(reason, "the inflater could not be set up");
    std::vector<unsigned char> input(std::min(compressedLength, kInputPiece));
    uint64_t unread = compressedLength;
    uint64_t produced = 0;
    out->clear();
    for (;;) {
      // Input is refilled only once zlib has used up the previous piece, since the buffer is
      // overwritten from its start.
      if (stream_.avail_in == 0 && unread > 0) {
        const uint64_t piece = std::min(unread, kInputPiece);
        if (cIO_read(source, input.data(), piece) != static_cast<int64_t>(piece)) {
          return fail(reason, "its compressed data is cut short by the end of the file");
        }
        unread -= piece;
        stream_.next_in = input.data();
        stream_.avail_in = static_cast<uInt>(piece);
      }
      if (produced == out->size()) {
        // One byte of room past the stated length shows output that overruns it.
        const uint64_t room = expectedLength - std::min(expectedLength, produced) + 1;
        // Output roughly doubles, so a false stated length costs memory only as data really
        // arrives. For 200000 stated bytes the string grows to 65536, 131072 and then 200001.
        const uint64_t grow =
            std::min({room, std::max(kFirstOutputPiece, produced), kLargestPiece});
        out->resize(produced + grow);
      }
      stream_.next_out = reinterpret_cast<Bytef*>(&(*out)[produced]);
      stream_.avail_out = static_cast<uInt>(out->size() - produced);
      const int result = inflate(&stream_, Z_NO_FLUSH);
      produced = out->size() - stream_.avail_out;
      if (produced > expectedLength) {
        return fail(reason, "it inflates to more than its stated " +
                                std::to_string(expectedLength) + " bytes");
      }
      if (result == Z_STREAM_END) break;
      // Z_BUF_ERROR only means that no progress was possible. It is final when no input is left;
      // otherwise the next round supplies input or room.
      if (result == Z_BUF_ERROR && stream_.avail_in == 0 && unread == 0) {
        return fail(reason, "its deflate stream ends early, after " + std::to_string(produced) +
                                " of " + std::to_string(expectedLength) + " bytes");
      }
      if (result != Z_OK && result != Z_BUF_ERROR) {
        return fail(reason, std::string("it is not valid deflate data (") +
                                (stream_.msg ? stream_.msg : "zlib error") + ")");
      }
    }
    out->resize(produced);
    if (produced != expectedLength) {
      return fail(reason, "it inflates to " + std::to_string(produced) + " bytes, not its stated " +
                              std::to_string(expectedLength));
    }
    return true;
  }

 private:
  static bool fail(std::string* reason, const std::string& text) {
    if (reason) *reason = text;
    return false;
  }

  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

bool cInflate_exact(cIO_s* source, uint64_t compressedLength, uint64_t expectedLength,
                    std::string* out, std::string* reason) {
  if (!source || !out) return false;
  try {
    Inflater inflater;
    const bool ok = inflater.run(source, compressedLength, expectedLength, out, reason);
    // Swapping with an empty string also releases the capacity, which clear would keep.
    if (!ok) std::string().swap(*out);
    return ok;
  } catch (const std::exception&) {
    if (reason) *reason = "memory ran out while inflating it";
    std::string().swap(*out);
    return false;
  }
}
