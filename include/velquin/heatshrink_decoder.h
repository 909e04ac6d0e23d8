#ifndef VELQUIN_HEATSHRINK_DECODER_H
#define VELQUIN_HEATSHRINK_DECODER_H

/* Incremental heatshrink (LZSS) decoder. The caller feeds compressed bytes in
 * pieces (sink) and drains decoded bytes in pieces (poll); the decoder
 * suspends at any bit whenever it runs out of either and never allocates after
 * it was created. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  HEATSHRINK_MIN_WINDOW_BITS = 4,
  HEATSHRINK_MAX_WINDOW_BITS = 15,
  HEATSHRINK_MIN_LOOKAHEAD_BITS = 3
};

/* Results of heatshrink_decoder_sink. */
enum { HSDR_SINK_OK = 0, HSDR_SINK_FULL = 1, HSDR_SINK_ERROR_NULL = -1 };
/* Results of heatshrink_decoder_poll. */
enum {
  HSDR_POLL_EMPTY = 0,
  HSDR_POLL_MORE = 1,
  HSDR_POLL_ERROR_NULL = -1,
  HSDR_POLL_ERROR_UNKNOWN = -2
};
/* Results of heatshrink_decoder_finish. */
enum { HSDR_FINISH_DONE = 0, HSDR_FINISH_MORE = 1, HSDR_FINISH_ERROR_NULL = -1 };

/* Decoder states. */
enum {
  HSDS_TAG_BIT = 0,
  HSDS_YIELD_LITERAL = 1,
  HSDS_BACKREF_INDEX_MSB = 2,
  HSDS_BACKREF_INDEX_LSB = 3,
  HSDS_BACKREF_COUNT_MSB = 4,
  HSDS_BACKREF_COUNT_LSB = 5,
  HSDS_YIELD_BACKREF = 6
};

/* One allocation: this record, then the input buffer (input_buffer_size
 * bytes), then the window (2^window_bits bytes). */
typedef struct heatshrink_decoder {
  uint16_t input_size;   /* bytes held in the input buffer */
  uint16_t input_index;  /* next unread byte of the input buffer */
  uint16_t output_count; /* bytes still to copy for the current back-reference */
  uint16_t output_index; /* distance of the current back-reference */
  uint16_t head_index;   /* bytes written into the window, wrapping at 2^16 */
  uint8_t state;
  uint8_t current_byte;
  uint8_t bit_index; /* mask of the next bit of current_byte; 0: take a new byte */
  uint8_t window_bits;
  uint8_t lookahead_bits;
  uint16_t input_buffer_size;
} heatshrink_decoder;

heatshrink_decoder* heatshrink_decoder_alloc(uint16_t input_buffer_size, uint8_t window_bits,
                                             uint8_t lookahead_bits);
void heatshrink_decoder_free(heatshrink_decoder* decoder);
void heatshrink_decoder_reset(heatshrink_decoder* decoder);
int heatshrink_decoder_sink(heatshrink_decoder* decoder, const uint8_t* input, size_t size,
                            size_t* accepted);
int heatshrink_decoder_poll(heatshrink_decoder* decoder, uint8_t* output, size_t output_size,
                            size_t* produced);
int heatshrink_decoder_finish(heatshrink_decoder* decoder);

#ifdef __cplusplus
}
#endif

#endif
