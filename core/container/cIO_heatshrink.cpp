/*
 * Presents a heatshrink-compressed source as a forward-only read stream. A read polls the decoder
 * for output and, when that runs dry, sinks another piece of the source, until the request is
 * filled or the source ends. The decoder keeps its place between reads, so the data may be fetched
 * in pieces of different sizes. The source is borrowed: closing this stream frees the decoder and
 * leaves the source open.
 */
#include "velquin/cIO_heatshrink.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "velquin/heatshrink_decoder.h"

namespace {

constexpr uint16_t kInputBufferSize = 1024;
constexpr int64_t kLargestRequest = INT64_MAX;

struct cIO_heatshrink {
  // Has to stay the first member, because self casts a pointer to it back to the whole struct.
  cIO_s base;
  cIO_s* source;
  heatshrink_decoder* decoder;
};

cIO_heatshrink* self(cIO_s* stream) { return reinterpret_cast<cIO_heatshrink*>(stream); }

enum class Refill { kSunk, kEnd, kFailed };

// Reads no more than the decoder can take, so nothing has to be given back to
// a source that may not be able to seek.
Refill refill(cIO_heatshrink* stream, bool* accepted_any) {
  heatshrink_decoder* decoder = stream->decoder;
  uint8_t piece[kInputBufferSize];
  const uint16_t room = static_cast<uint16_t>(decoder->input_buffer_size - decoder->input_size);
  const uint16_t wanted = room < kInputBufferSize ? room : kInputBufferSize;
  *accepted_any = false;
  if (wanted == 0) return Refill::kSunk;
  const int64_t got = cIO_read(stream->source, piece, wanted);
  if (got < 0) return Refill::kFailed;
  if (got == 0) return Refill::kEnd;
  size_t accepted = 0;
  heatshrink_decoder_sink(decoder, piece, static_cast<size_t>(got), &accepted);
  // The read was limited to the free room, so a partial sink means the decoder's own counts
  // disagree.
  if (accepted != static_cast<size_t>(got)) return Refill::kFailed;
  *accepted_any = true;
  return Refill::kSunk;
}

int64_t cIO_heatshrink_read(cIO_s* stream, void* buffer, uint64_t length) {
  if (length == 0) return 0;
  cIO_heatshrink* hs = self(stream);
  // The result is signed, so the request is cut to the largest count it can report.
  const uint64_t wanted =
      length > static_cast<uint64_t>(kLargestRequest) ? kLargestRequest : length;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t filled = 0;
  // Neither output nor input moving twice in a row would loop forever on a
  // decoder in an impossible state; report it instead.
  int idle_rounds = 0;
  while (idle_rounds < 2) {
    size_t produced = 0;
    const int polled = heatshrink_decoder_poll(hs->decoder, out + filled,
                                               static_cast<size_t>(wanted - filled), &produced);
    filled += produced;
    // MORE means the output space is full, so the count is the whole request.
    if (polled == HSDR_POLL_MORE) return static_cast<int64_t>(wanted);
    if (polled != HSDR_POLL_EMPTY) return -1;
    bool accepted_any = false;
    const Refill refilled = refill(hs, &accepted_any);
    if (refilled == Refill::kFailed) return -1;
    // At the end of the source the count may be short, and 0 on a further read. A decoder that
    // still holds input or a pending copy gets another poll first.
    if (refilled == Refill::kEnd && heatshrink_decoder_finish(hs->decoder) == HSDR_FINISH_DONE) {
      return static_cast<int64_t>(filled);
    }
    idle_rounds = (produced == 0 && !accepted_any) ? idle_rounds + 1 : 0;
  }
  return -1;
}

int64_t cIO_heatshrink_write(cIO_s*, const void*, uint64_t) { return -1; }
int64_t cIO_heatshrink_tell(const cIO_s*) { return -1; }
int64_t cIO_heatshrink_seek(cIO_s*, int64_t, cIO_seekDirection_t) { return -1; }

int cIO_heatshrink_close(cIO_s* stream) {
  if (!stream) return 0;
  cIO_heatshrink* hs = self(stream);
  heatshrink_decoder_free(hs->decoder);
  delete hs;
  return 0;
}

const cIO_vtable_t vtable_r = {cIO_heatshrink_read, cIO_heatshrink_write, cIO_heatshrink_tell,
                               cIO_heatshrink_seek, cIO_heatshrink_close};

}  // namespace

extern "C" cIO_s* cIO_heatshrink_open(cIO_s* source, int window_bits, int lookahead_bits) {
  if (!source) return nullptr;
  auto* hs = new (std::nothrow) cIO_heatshrink{{&vtable_r}, source, nullptr};
  if (!hs) return nullptr;
  hs->decoder = heatshrink_decoder_alloc(kInputBufferSize, static_cast<uint8_t>(window_bits),
                                         static_cast<uint8_t>(lookahead_bits));
  // Null stands for bit sizes the decoder refuses as well as for lack of memory.
  if (!hs->decoder) {
    delete hs;
    return nullptr;
  }
  return &hs->base;
}
