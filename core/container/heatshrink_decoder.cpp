/*
 * Decodes heatshrink data as a state machine that can stop between fields when input or output
 * space runs out. Sink copies compressed bytes into the decoder, poll runs steps that turn them
 * into literals or copies from the window, and finish tells whether work is left once the source
 * has ended. Each step returns the next state, or its own state when it could not complete. Every
 * byte produced goes to both the output and the window, because later back-references read it from
 * there.
 */
#include "velquin/heatshrink_decoder.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kNoBits = -1;

// Writes into the caller's buffer and counts through the caller's produced pointer. push does not
// check for room, so a step has to look at space first.
struct OutputCursor {
  uint8_t* buffer;
  size_t size;
  size_t* produced;

  size_t space() const { return size - *produced; }
  void push(uint8_t byte) { buffer[(*produced)++] = byte; }
};

// One allocation holds the struct, then the input buffer, then the window. The window's place
// therefore depends on input_buffer_size, which must not change after allocation.
uint8_t* inputBuffer(heatshrink_decoder* decoder) {
  return reinterpret_cast<uint8_t*>(decoder + 1);
}

uint8_t* window(heatshrink_decoder* decoder) {
  return inputBuffer(decoder) + decoder->input_buffer_size;
}

// The window size is a power of two, so a mask wraps positions: 11 window bits give 2048 bytes and
// the mask 0x7FF.
uint16_t windowMask(const heatshrink_decoder* decoder) {
  return static_cast<uint16_t>((1u << decoder->window_bits) - 1u);
}

// Needs at least one unread byte. Both indexes go back to 0 once the last byte is taken, which is
// what makes the space usable again: sink appends after input_size and does not reclaim bytes
// already read.
uint8_t takeInputByte(heatshrink_decoder* decoder) {
  const uint8_t byte = inputBuffer(decoder)[decoder->input_index++];
  if (decoder->input_index == decoder->input_size) {
    decoder->input_index = 0;
    decoder->input_size = 0;
  }
  return byte;
}

// Yields a whole field of up to 8 bits or nothing at all, so that a decoder
// suspended for lack of input never loses the bits it has already seen. A
// field spans at most the rest of the current byte and part of the next one.
int getBits(heatshrink_decoder* decoder, uint8_t count) {
  if (count == 0 || count > 8) return kNoBits;
  // bit_index marks the next unread bit of current_byte, and 0 means none is left. With 0x04,
  // three bits are unread; taking one returns bit 2, leaves two and moves the mark to 0x02.
  const unsigned unread = decoder->bit_index ? __builtin_ctz(decoder->bit_index) + 1u : 0u;
  if (unread >= count) {
    const unsigned left = unread - count;
    decoder->bit_index = static_cast<uint8_t>(left ? 1u << (left - 1) : 0u);
    return (decoder->current_byte >> left) & ((1u << count) - 1u);
  }
  if (decoder->input_size == 0) return kNoBits;
  // The field crosses into the next byte. For 5 bits with 3 unread, high keeps those 3, rest is 2,
  // and the top 2 bits of the new byte complete the value; 6 bits stay unread and the mark becomes
  // 0x20.
  const unsigned high = decoder->current_byte & ((1u << unread) - 1u);
  const unsigned rest = count - unread;
  decoder->current_byte = takeInputByte(decoder);
  const unsigned left = 8u - rest;
  decoder->bit_index = static_cast<uint8_t>(left ? 1u << (left - 1) : 0u);
  return static_cast<int>((high << rest) | (decoder->current_byte >> left));
}

void emitByte(heatshrink_decoder* decoder, OutputCursor* out, uint8_t byte) {
  window(decoder)[decoder->head_index & windowMask(decoder)] = byte;
  ++decoder->head_index;
  out->push(byte);
}

uint8_t stepTagBit(heatshrink_decoder* decoder) {
  const int bit = getBits(decoder, 1);
  if (bit == kNoBits) return HSDS_TAG_BIT;
  if (bit) return HSDS_YIELD_LITERAL;
  if (decoder->window_bits > 8) return HSDS_BACKREF_INDEX_MSB;
  // The low-part step ORs into output_index, so the previous distance has to be cleared when there
  // is no high part to overwrite it.
  decoder->output_index = 0;
  return HSDS_BACKREF_INDEX_LSB;
}

uint8_t stepYieldLiteral(heatshrink_decoder* decoder, OutputCursor* out) {
  // Space is checked before the bits are taken; otherwise a literal read with the output full
  // would be lost.
  if (out->space() == 0) return HSDS_YIELD_LITERAL;
  const int byte = getBits(decoder, 8);
  if (byte == kNoBits) return HSDS_YIELD_LITERAL;
  emitByte(decoder, out, static_cast<uint8_t>(byte));
  return HSDS_TAG_BIT;
}

uint8_t stepBackrefIndexMsb(heatshrink_decoder* decoder) {
  const int bits = getBits(decoder, static_cast<uint8_t>(decoder->window_bits - 8));
  if (bits == kNoBits) return HSDS_BACKREF_INDEX_MSB;
  decoder->output_index = static_cast<uint16_t>(bits << 8);
  return HSDS_BACKREF_INDEX_LSB;
}

uint8_t stepBackrefIndexLsb(heatshrink_decoder* decoder) {
  const uint8_t count = decoder->window_bits < 8 ? decoder->window_bits : 8;
  const int bits = getBits(decoder, count);
  if (bits == kNoBits) return HSDS_BACKREF_INDEX_LSB;
  // Distances are stored less one, giving 1 to 2^window_bits. With 11 window bits, a high part of
  // 2 and a low part of 5 make 512 + 5 + 1 = 518 bytes back.
  decoder->output_index = static_cast<uint16_t>((decoder->output_index | bits) + 1);
  // Cleared for the low count part, which ORs into it when there is no high part.
  decoder->output_count = 0;
  return decoder->lookahead_bits > 8 ? HSDS_BACKREF_COUNT_MSB : HSDS_BACKREF_COUNT_LSB;
}

uint8_t stepBackrefCountMsb(heatshrink_decoder* decoder) {
  const int bits = getBits(decoder, static_cast<uint8_t>(decoder->lookahead_bits - 8));
  if (bits == kNoBits) return HSDS_BACKREF_COUNT_MSB;
  decoder->output_count = static_cast<uint16_t>(bits << 8);
  return HSDS_BACKREF_COUNT_LSB;
}

uint8_t stepBackrefCountLsb(heatshrink_decoder* decoder) {
  const uint8_t count = decoder->lookahead_bits < 8 ? decoder->lookahead_bits : 8;
  const int bits = getBits(decoder, count);
  if (bits == kNoBits) return HSDS_BACKREF_COUNT_LSB;
  // Lengths are stored less one too: a field of 3 copies 4 bytes.
  decoder->output_count = static_cast<uint16_t>((decoder->output_count | bits) + 1);
  return HSDS_YIELD_BACKREF;
}

uint8_t stepYieldBackref(heatshrink_decoder* decoder, OutputCursor* out) {
  size_t count = out->space();
  if (count > decoder->output_count) count = decoder->output_count;
  if (count == 0) return HSDS_YIELD_BACKREF;
  const uint16_t mask = windowMask(decoder);
  const uint8_t* const history = window(decoder);
  // Copying goes byte by byte because source and target may overlap: distance 1 with count 4
  // repeats the last byte four times. A distance of the full window reads the very slot that
  // emitByte overwrites next, so the read has to come first.
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte =
        history[static_cast<uint16_t>(decoder->head_index - decoder->output_index) & mask];
    emitByte(decoder, out, byte);
  }
  decoder->output_count = static_cast<uint16_t>(decoder->output_count - count);
  // A copy cut short by the output space keeps its state and remaining count, and the next poll
  // continues it.
  return decoder->output_count == 0 ? HSDS_TAG_BIT : HSDS_YIELD_BACKREF;
}

uint8_t step(heatshrink_decoder* decoder, OutputCursor* out) {
  switch (decoder->state) {
    case HSDS_TAG_BIT:
      return stepTagBit(decoder);
    case HSDS_YIELD_LITERAL:
      return stepYieldLiteral(decoder, out);
    case HSDS_BACKREF_INDEX_MSB:
      return stepBackrefIndexMsb(decoder);
    case HSDS_BACKREF_INDEX_LSB:
      return stepBackrefIndexLsb(decoder);
    case HSDS_BACKREF_COUNT_MSB:
      return stepBackrefCountMsb(decoder);
    case HSDS_BACKREF_COUNT_LSB:
      return stepBackrefCountLsb(decoder);
    // Stands for HSDS_YIELD_BACKREF; poll has already turned away larger values.
    default:
      return stepYieldBackref(decoder, out);
  }
}

}  // namespace

extern "C" {

heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_bits,
                                             uint8_t lookahead_bits) {
  if (window_bits < HEATSHRINK_MIN_WINDOW_BITS || window_bits > HEATSHRINK_MAX_WINDOW_BITS ||
      input_buffer_size == 0 || lookahead_bits < HEATSHRINK_MIN_LOOKAHEAD_BITS ||
      lookahead_bits >= window_bits) {
    return nullptr;
  }
  const size_t size = sizeof(heatshrink_decoder) + input_buffer_size + (size_t{1} << window_bits);
  auto* decoder = static_cast<heatshrink_decoder*>(std::malloc(size));
  if (!decoder) return nullptr;
  decoder->input_buffer_size = input_buffer_size;
  decoder->window_bits = window_bits;
  decoder->lookahead_bits = lookahead_bits;
  // Reset finds and sizes the buffers through the fields set above, so it has to come after them.
  heatshrink_decoder_reset(decoder);
  return decoder;
}

void heatshrink_decoder_free(heatshrink_decoder* decoder) { std::free(decoder); }

void heatshrink_decoder_reset(heatshrink_decoder* decoder) {
  if (!decoder) return;
  // A back-reference may reach before the first output byte; the cleared window makes it read
  // zeros there.
  std::memset(inputBuffer(decoder), 0,
              decoder->input_buffer_size + (size_t{1} << decoder->window_bits));
  decoder->input_size = 0;
  decoder->input_index = 0;
  decoder->output_count = 0;
  decoder->output_index = 0;
  decoder->head_index = 0;
  decoder->state = HSDS_TAG_BIT;
  decoder->current_byte = 0;
  decoder->bit_index = 0;
}

int heatshrink_decoder_sink(heatshrink_decoder* decoder, const uint8_t* input, size_t size,
                            size_t* accepted) {
  if (!decoder || !input || !accepted) return HSDR_SINK_ERROR_NULL;
  const size_t room = static_cast<size_t>(decoder->input_buffer_size - decoder->input_size);
  if (room == 0) {
    *accepted = 0;
    return HSDR_SINK_FULL;
  }
  const size_t taken = size < room ? size : room;
  std::memcpy(inputBuffer(decoder) + decoder->input_size, input, taken);
  decoder->input_size = static_cast<uint16_t>(decoder->input_size + taken);
  *accepted = taken;
  return HSDR_SINK_OK;
}

int heatshrink_decoder_poll(heatshrink_decoder* decoder, uint8_t* output, size_t output_size,
                            size_t* produced) {
  if (!decoder || !output || !produced) return HSDR_POLL_ERROR_NULL;
  *produced = 0;
  if (decoder->state > HSDS_YIELD_BACKREF) return HSDR_POLL_ERROR_UNKNOWN;
  OutputCursor out{output, output_size, produced};
  // Every state advances while input and output space remain, so a step that
  // keeps the state means one of the two ran out.
  for (;;) {
    const uint8_t before = decoder->state;
    decoder->state = step(decoder, &out);
    if (decoder->state == before) break;
  }
  // A full output reports MORE even if nothing is pending; the next poll then finds that out.
  // EMPTY means that input ran out first.
  return *produced == output_size ? HSDR_POLL_MORE : HSDR_POLL_EMPTY;
}

int heatshrink_decoder_finish(heatshrink_decoder* decoder) {
  if (!decoder) return HSDR_FINISH_ERROR_NULL;
  // A partly read field counts as done, because the zero bits that pad the last byte look like the
  // start of a back-reference.
  if (decoder->state == HSDS_YIELD_BACKREF || decoder->input_size != 0) return HSDR_FINISH_MORE;
  return HSDR_FINISH_DONE;
}

}  // extern "C"
