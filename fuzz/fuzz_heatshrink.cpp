// The heatshrink decoder and its stream over arbitrary bit streams and every
// legal window/lookahead pair. Input: window byte, lookahead byte, two seed
// bytes for the piece sizes, then the compressed bytes.
//
// Invariants: the decoder fed and drained in random pieces and the stream read
// in random pieces over a source that returns short counts produce the same
// bytes; the output never exceeds what the bit count allows; the stream stays
// at its end once it reported it.

#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "velquin/cIO_heatshrink.h"
#include "velquin/heatshrink_decoder.h"

namespace {

constexpr size_t kLargestInput = 4096;

struct DecoderFree {
  void operator()(heatshrink_decoder* decoder) const { heatshrink_decoder_free(decoder); }
};

// Upper bound of the output: every item is a literal (9 bits, 1 byte) or a
// back-reference (1 + W + L bits, at most 2^L bytes). Counting all bits once as
// literals and once as back-references covers every mix of the two.
size_t maximumOutput(size_t input_size, int window_bits, int lookahead_bits) {
  const size_t bits = input_size * 8;
  const size_t references = bits / static_cast<size_t>(1 + window_bits + lookahead_bits);
  return bits / 9 + (references << lookahead_bits);
}

// Drains until the decoder wants input; returns false if it stops progressing.
bool drain(heatshrink_decoder* decoder, fuzz::PieceSizes* sizes, std::vector<uint8_t>* out) {
  uint8_t piece[4096];
  for (int rounds = 0; rounds < 1 << 24; ++rounds) {
    size_t produced = 0;
    const int polled =
        heatshrink_decoder_poll(decoder, piece, sizes->next(sizeof piece), &produced);
    out->insert(out->end(), piece, piece + produced);
    if (polled == HSDR_POLL_EMPTY) return true;
    if (polled != HSDR_POLL_MORE) return false;
  }
  return false;
}

std::vector<uint8_t> decodeDirectly(const fuzz::InputSplitter& input, int window_bits,
                                    int lookahead_bits, uint32_t seed) {
  std::unique_ptr<heatshrink_decoder, DecoderFree> decoder(heatshrink_decoder_alloc(
      static_cast<uint16_t>(1 + seed % 1024), static_cast<uint8_t>(window_bits),
      static_cast<uint8_t>(lookahead_bits)));
  if (!decoder) fuzz::fail("decoder refused legal parameters");
  fuzz::PieceSizes sizes(seed);
  std::vector<uint8_t> out;
  size_t offset = 0;
  while (offset < input.size()) {
    size_t accepted = 0;
    const size_t piece = sizes.next(input.size() - offset);
    const int sunk =
        heatshrink_decoder_sink(decoder.get(), input.data() + offset, piece, &accepted);
    if (sunk == HSDR_SINK_ERROR_NULL || accepted > piece) fuzz::fail("sink misbehaved");
    offset += accepted;
    if (!drain(decoder.get(), &sizes, &out)) fuzz::fail("poll stopped progressing");
  }
  for (int rounds = 0; heatshrink_decoder_finish(decoder.get()) == HSDR_FINISH_MORE; ++rounds) {
    if (rounds > 1 << 24 || !drain(decoder.get(), &sizes, &out)) {
      fuzz::fail("finish never reports done");
    }
  }
  return out;
}

std::vector<uint8_t> decodeThroughStream(const fuzz::InputSplitter& input, int window_bits,
                                         int lookahead_bits, uint32_t seed) {
  fuzz::StreamPtr source = fuzz::memoryStream(input.data(), input.size());
  fuzz::TrickleStream trickle(source.get(), seed ^ 0x5a5a5a5au);
  fuzz::StreamPtr stream(cIO_heatshrink_open(trickle.stream(), window_bits, lookahead_bits));
  if (!stream) fuzz::fail("stream refused legal parameters");
  fuzz::PieceSizes sizes(seed + 7);
  std::vector<uint8_t> out;
  uint8_t piece[8192];
  for (;;) {
    const size_t wanted = sizes.next(sizeof piece);
    const int64_t got = cIO_read(stream.get(), piece, wanted);
    if (got < 0 || static_cast<size_t>(got) > wanted) fuzz::fail("stream read failed");
    out.insert(out.end(), piece, piece + got);
    if (static_cast<size_t>(got) < wanted) break;
  }
  if (cIO_read(stream.get(), piece, sizeof piece) != 0) fuzz::fail("data after the end");
  if (cIO_tell(stream.get()) != -1 || cIO_seek(stream.get(), 0, cIO_seekDirection_start) != -1) {
    fuzz::fail("forward-only stream moved");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter input(data, size);
  const uint8_t window_byte = input.takeByte();
  const uint8_t lookahead_byte = input.takeByte();
  const uint32_t seed = input.takeByte() | static_cast<uint32_t>(input.takeByte()) << 8;
  // Up to 2^14 output bytes per 30 input bits: larger inputs only take longer
  // to drain in small pieces and reach nothing new.
  if (input.size() > kLargestInput) return 0;

  // Parameters as the container header states them: exactly the legal pairs
  // open, and nothing else.
  if (window_byte & 0x80) {
    const int window_bits = window_byte & 0x1f;
    const int lookahead_bits = lookahead_byte & 0x1f;
    const bool legal = window_bits >= 4 && window_bits <= 15 && lookahead_bits >= 3 &&
                       lookahead_bits < window_bits;
    fuzz::StreamPtr source = fuzz::memoryStream(input.data(), input.size());
    fuzz::StreamPtr stream(cIO_heatshrink_open(source.get(), window_bits, lookahead_bits));
    if (static_cast<bool>(stream) != legal) fuzz::fail("parameter check wrong");
    return 0;
  }
  const int window_bits = 4 + window_byte % 12;
  const int lookahead_bits = 3 + lookahead_byte % (window_bits - 3);

  const std::vector<uint8_t> direct = decodeDirectly(input, window_bits, lookahead_bits, seed);
  if (direct.size() > maximumOutput(input.size(), window_bits, lookahead_bits)) {
    fuzz::fail("more output than the bits allow");
  }
  const std::vector<uint8_t> streamed =
      decodeThroughStream(input, window_bits, lookahead_bits, seed);
  if (direct != streamed) fuzz::fail("stream and decoder disagree");
  return 0;
}
