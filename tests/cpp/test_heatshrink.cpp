/*
 * Checks the heatshrink decoder twice: through its sink, poll and finish calls, and behind the
 * forward-only cIO stream that cIO_heatshrink_open puts over a source. Input is sunk into the
 * decoder's fixed buffer, poll is repeated until it reports empty, and finish then tells whether
 * anything is still owed. Hand-made bit streams pin down the format, while fixture pairs (.raw and
 * .bin) and random bytes check that piece sizes never alter the result. Random sizes come from
 * fixed seeds, so a failing run can be repeated. The stream tests add what the wrapper owes its
 * callers: full reads until the end, -1 for a failed source, and refusal of seek, tell, write and
 * size.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "container_support.h"
#include "velquin/cIO_heatshrink.h"
#include "velquin/heatshrink_decoder.h"

namespace {

using container_test::Bytes;
using container_test::SpanStream;

// Lets a test leave early through an ASSERT without leaking the decoder. unique_ptr skips the
// deleter for null, so a refused allocation can be held in a DecoderPtr too.
struct DecoderDeleter {
  void operator()(heatshrink_decoder* d) const { heatshrink_decoder_free(d); }
};
using DecoderPtr = std::unique_ptr<heatshrink_decoder, DecoderDeleter>;

// Closes only the decoding stream. Tests declare the SpanStream before the StreamPtr, so the
// stream is destroyed while its source still exists.
struct StreamCloser {
  void operator()(cIO_s* s) const { cIO_close(s); }
};
using StreamPtr = std::unique_ptr<cIO_s, StreamCloser>;

// Feeds `input` in pieces of 1..max_sink bytes and drains output in pieces of
// 1..max_poll bytes; both sizes are drawn from `rng`. Fails the test if the
// decoder ever stops making progress.
Bytes decodeInPieces(heatshrink_decoder* decoder, const Bytes& input, std::mt19937& rng,
                     size_t max_sink, size_t max_poll) {
  // Both maxima must be at least 1, because a distribution from 1 to 0 is undefined.
  std::uniform_int_distribution<size_t> sink_size(1, max_sink);
  std::uniform_int_distribution<size_t> poll_size(1, max_poll);
  Bytes out;
  Bytes buffer(max_poll);
  size_t consumed = 0;
  // A round sinks once and then polls until empty. Three rounds in a row that accept and produce
  // nothing end the loop, so a stuck decoder fails the final finish check instead of hanging the
  // test.
  for (int idle = 0; idle < 3;) {
    size_t accepted = 0;
    if (consumed < input.size()) {
      const size_t want = std::min(sink_size(rng), input.size() - consumed);
      // Only negative results are errors here. A full buffer may take part of the piece or none of
      // it, so consumed advances by accepted, not by want, and the rest is offered again after the
      // polls.
      EXPECT_GE(heatshrink_decoder_sink(decoder, input.data() + consumed, want, &accepted), 0);
      consumed += accepted;
    }
    size_t produced = 0;
    int polled;
    // HSDR_POLL_MORE means that output stopped for lack of room, so polling goes on until the
    // decoder is empty. Sinking earlier would find less space in its input buffer.
    do {
      const size_t room = poll_size(rng);
      polled = heatshrink_decoder_poll(decoder, buffer.data(), room, &produced);
      EXPECT_TRUE(polled == HSDR_POLL_EMPTY || polled == HSDR_POLL_MORE);
      EXPECT_LE(produced, room);
      out.insert(out.end(), buffer.begin(), buffer.begin() + produced);
    } while (polled == HSDR_POLL_MORE);
    // Finish is asked only once all input is in, since a decoder that is merely between two pieces
    // could also report that it is done.
    const bool done =
        consumed == input.size() && heatshrink_decoder_finish(decoder) == HSDR_FINISH_DONE;
    if (done) break;
    idle = (accepted == 0 && produced == 0) ? idle + 1 : 0;
  }
  EXPECT_EQ(heatshrink_decoder_finish(decoder), HSDR_FINISH_DONE);
  return out;
}

// The reference decoding for the random test. Input still arrives in pieces of 1 to 1024 bytes,
// but polls have room for up to 1 MiB, so output is seldom suspended.
Bytes decodeAtOnce(uint8_t window_bits, uint8_t lookahead_bits, const Bytes& input) {
  DecoderPtr decoder(heatshrink_decoder_alloc(1024, window_bits, lookahead_bits));
  std::mt19937 rng(1);
  return decodeInPieces(decoder.get(), input, rng, 1024, 1 << 20);
}

// The name becomes part of the generated test's name, so it may hold only letters, digits and
// underscores.
struct KnownStream {
  const char* name;
  Bytes compressed;
  Bytes decoded;
};

// A 1 bit leads a literal of 8 bits; a 0 bit leads a reference of W bits for distance minus 1 and
// L bits for count minus 1. A0 80 0C reads as 1 01000001 ('A'), then 0 00000000 0011: distance 1,
// count 4, giving five 'A' in total. The last two bits are padding. In 01 08 the distance is 3
// before any output exists, so the two bytes come from the zero-filled window.
class HeatshrinkKnownStreams : public ::testing::TestWithParam<KnownStream> {};

// Hand-assembled bit streams for W=8, L=4.
INSTANTIATE_TEST_SUITE_P(
    W8L4, HeatshrinkKnownStreams,
    ::testing::Values(
        KnownStream{"literal_and_padding", {0xA0, 0x80}, {'A'}},
        KnownStream{"overlapping_reference", {0xA0, 0x80, 0x0C}, Bytes(5, 'A')},
        KnownStream{"pattern_repeat", {0xB0, 0xD8, 0x80, 0x26}, {'a', 'b', 'a', 'b', 'a', 'b'}},
        KnownStream{"reference_into_initial_window", {0x01, 0x08}, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The second pass sinks all bytes before the first poll, then takes output one byte at a time, so
// even a reference is suspended after each byte it copies.
TEST_P(HeatshrinkKnownStreams, DecodesWholeAndByteByByte) {
  const KnownStream& c = GetParam();
  EXPECT_EQ(decodeAtOnce(8, 4, c.compressed), c.decoded);

  DecoderPtr decoder(heatshrink_decoder_alloc(1024, 8, 4));
  for (uint8_t byte : c.compressed) {
    size_t accepted = 0;
    ASSERT_EQ(heatshrink_decoder_sink(decoder.get(), &byte, 1, &accepted), HSDR_SINK_OK);
    ASSERT_EQ(accepted, 1u);
  }
  Bytes out;
  uint8_t one = 0;
  size_t produced = 0;
  int polled;
  while ((polled = heatshrink_decoder_poll(decoder.get(), &one, 1, &produced)) == HSDR_POLL_MORE) {
    ASSERT_EQ(produced, 1u);
    out.push_back(one);
  }
  EXPECT_EQ(polled, HSDR_POLL_EMPTY);
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(out, c.decoded);
  EXPECT_EQ(heatshrink_decoder_finish(decoder.get()), HSDR_FINISH_DONE);
}

// The accepted cases mark the edges: window 4 to 15, lookahead from 3 to one below the window, and
// an input buffer of at least one byte.
TEST(HeatshrinkDecoder, AllocRefusesParametersOutsideTheFormat) {
  struct Case {
    uint16_t input;
    uint8_t window;
    uint8_t lookahead;
    bool ok;
  } cases[] = {{1024, 3, 2, false}, {1024, 16, 4, false}, {1024, 8, 8, false},
               {0, 8, 4, false},    {1024, 8, 2, false},  {1024, 255, 4, false},
               {1024, 4, 3, true},  {1024, 15, 14, true}, {1, 8, 4, true}};
  for (const Case& c : cases) {
    DecoderPtr decoder(heatshrink_decoder_alloc(c.input, c.window, c.lookahead));
    EXPECT_EQ(decoder != nullptr, c.ok)
        << int(c.input) << " " << int(c.window) << " " << int(c.lookahead);
  }
}

TEST(HeatshrinkDecoder, NullArgumentsAndCorruptStateAreReported) {
  DecoderPtr decoder(heatshrink_decoder_alloc(16, 8, 4));
  uint8_t byte = 0;
  size_t count = 0;
  EXPECT_EQ(heatshrink_decoder_sink(nullptr, &byte, 1, &count), HSDR_SINK_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_sink(decoder.get(), nullptr, 1, &count), HSDR_SINK_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_sink(decoder.get(), &byte, 1, nullptr), HSDR_SINK_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_poll(nullptr, &byte, 1, &count), HSDR_POLL_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_poll(decoder.get(), nullptr, 1, &count), HSDR_POLL_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_poll(decoder.get(), &byte, 1, nullptr), HSDR_POLL_ERROR_NULL);
  EXPECT_EQ(heatshrink_decoder_finish(nullptr), HSDR_FINISH_ERROR_NULL);
  // Reset and free return nothing, so the check is that null passes without a crash.
  heatshrink_decoder_reset(nullptr);
  heatshrink_decoder_free(nullptr);

  // 7 stands for no state the decoder knows. Poll must report it rather than loop, and reset must
  // make the same decoder usable again.
  decoder->state = 7;
  EXPECT_EQ(heatshrink_decoder_poll(decoder.get(), &byte, 1, &count), HSDR_POLL_ERROR_UNKNOWN);
  heatshrink_decoder_reset(decoder.get());
  EXPECT_EQ(decoder->state, HSDS_TAG_BIT);
}

TEST(HeatshrinkDecoder, SinkStopsAtCapacityAndPollEmptiesTheBuffer) {
  DecoderPtr decoder(heatshrink_decoder_alloc(1024, 8, 4));
  // With every bit set, each group of 9 bits is a tag and the literal 0xFF, which makes the output
  // length easy to compute.
  const Bytes input(1500, 0xFF);  // all literals 0xFF
  size_t accepted = 0;
  EXPECT_EQ(heatshrink_decoder_sink(decoder.get(), input.data(), input.size(), &accepted),
            HSDR_SINK_OK);
  EXPECT_EQ(accepted, 1024u);
  EXPECT_EQ(heatshrink_decoder_sink(decoder.get(), input.data(), 1, &accepted), HSDR_SINK_FULL);
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(heatshrink_decoder_finish(decoder.get()), HSDR_FINISH_MORE);

  Bytes out(2000);
  size_t produced = 0;
  EXPECT_EQ(heatshrink_decoder_poll(decoder.get(), out.data(), out.size(), &produced),
            HSDR_POLL_EMPTY);
  // 1024 bytes hold 8192 bits, enough for 910 literals of 9 bits. The 2 bits left over are kept by
  // the decoder, yet its input buffer counts as empty.
  EXPECT_EQ(produced, 1024u * 8 / 9);
  EXPECT_EQ(decoder->input_size, 0);
  EXPECT_EQ(heatshrink_decoder_sink(decoder.get(), input.data(), 0, &accepted), HSDR_SINK_OK);
  EXPECT_EQ(accepted, 0u);
}

// The stream decodes to five 'A', one literal and a reference of four. Room for three bytes stops
// it with two still to copy, so finish must say more although no input is missing.
TEST(HeatshrinkDecoder, FinishReportsAPendingBackReference) {
  DecoderPtr decoder(heatshrink_decoder_alloc(1024, 8, 4));
  const Bytes input = {0xA0, 0x80, 0x0C};
  size_t accepted = 0;
  heatshrink_decoder_sink(decoder.get(), input.data(), input.size(), &accepted);
  uint8_t out[3];
  size_t produced = 0;
  EXPECT_EQ(heatshrink_decoder_poll(decoder.get(), out, sizeof out, &produced), HSDR_POLL_MORE);
  EXPECT_EQ(produced, 3u);
  EXPECT_EQ(decoder->state, HSDS_YIELD_BACKREF);
  EXPECT_EQ(heatshrink_decoder_finish(decoder.get()), HSDR_FINISH_MORE);
  EXPECT_EQ(heatshrink_decoder_poll(decoder.get(), out, sizeof out, &produced), HSDR_POLL_EMPTY);
  EXPECT_EQ(produced, 2u);
  EXPECT_EQ(heatshrink_decoder_finish(decoder.get()), HSDR_FINISH_DONE);
}

// Every valid window/lookahead pair, against data compressed by the fixture
// encoder, with random sink and poll sizes.
TEST(HeatshrinkRoundTrip, EveryParameterPairWithRandomBufferSizes) {
  // One generator runs through all 78 parameter pairs, so adding or removing a pair changes the
  // piece sizes of those after it.
  std::mt19937 rng(20261214);
  for (uint8_t w = 4; w <= 15; ++w) {
    for (uint8_t l = 3; l < w; ++l) {
      const std::string stem = "hs_w" + std::to_string(w) + "_l" + std::to_string(l);
      const Bytes raw = container_test::readFixture(stem + ".raw");
      const Bytes compressed = container_test::readFixture(stem + ".bin");
      ASSERT_FALSE(raw.empty());
      // The 64-byte buffer is smaller than the largest piece of 97 bytes, which forces partial
      // sinks.
      DecoderPtr decoder(heatshrink_decoder_alloc(64, w, l));
      ASSERT_TRUE(decoder);
      for (size_t max_poll : {size_t{1}, size_t{7}, size_t{300}, size_t{70000}}) {
        // The decoder is reused for four poll limits. Without the reset, window contents and bit
        // position from the previous run would carry over.
        heatshrink_decoder_reset(decoder.get());
        EXPECT_EQ(decodeInPieces(decoder.get(), compressed, rng, 97, max_poll), raw)
            << stem << " max_poll " << max_poll;
      }
    }
  }
}

// The decoder accepts any bit sequence; suspending anywhere must not change
// what it decodes.
TEST(HeatshrinkRoundTrip, ArbitraryInputDecodesTheSameInAnyPieces) {
  std::mt19937 rng(42);
  for (int trial = 0; trial < 60; ++trial) {
    const uint8_t w = static_cast<uint8_t>(4 + rng() % 12);
    // Stays within the valid range of 3 to w - 1; for w = 4 the remainder is 0 and l is 3.
    const uint8_t l = static_cast<uint8_t>(3 + rng() % (w - 3));
    Bytes input(1 + rng() % 3000);
    for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
    const Bytes whole = decodeAtOnce(w, l, input);
    DecoderPtr decoder(heatshrink_decoder_alloc(1 + rng() % 200, w, l));
    EXPECT_EQ(decodeInPieces(decoder.get(), input, rng, 13, 1 + rng() % 40), whole)
        << "W=" << int(w) << " L=" << int(l);
  }
}

TEST(HeatshrinkStream, ReadsThroughShortSourcePiecesWithRandomRequestSizes) {
  std::mt19937 rng(7);
  for (auto [w, l] : {std::pair<int, int>{4, 3}, {8, 4}, {11, 9}, {15, 14}}) {
    const std::string stem = "hs_w" + std::to_string(w) + "_l" + std::to_string(l);
    const Bytes raw = container_test::readFixture(stem + ".raw");
    const Bytes compressed = container_test::readFixture(stem + ".bin");
    SpanStream source(compressed, 1 + rng() % 50);
    StreamPtr stream(cIO_heatshrink_open(source.io(), w, l));
    ASSERT_TRUE(stream);
    Bytes out;
    Bytes buffer(5000);
    for (;;) {
      const uint64_t want = 1 + rng() % buffer.size();
      const int64_t got = cIO_read(stream.get(), buffer.data(), want);
      ASSERT_GE(got, 0);
      out.insert(out.end(), buffer.begin(), buffer.begin() + got);
      // A read shorter than the request means the end, even though the source itself hands out at
      // most 50 bytes at a time. The wrapper therefore has to keep refilling until the request is
      // met.
      if (static_cast<uint64_t>(got) < want) break;
    }
    EXPECT_EQ(out, raw) << stem;
    EXPECT_EQ(cIO_read(stream.get(), buffer.data(), buffer.size()), 0);
  }
}

TEST(HeatshrinkStream, EmptySourceAndForwardOnlyOperations) {
  const Bytes empty;
  SpanStream source(empty);
  StreamPtr stream(cIO_heatshrink_open(source.io(), 8, 4));
  ASSERT_TRUE(stream);
  uint8_t byte = 0;
  EXPECT_EQ(cIO_read(stream.get(), &byte, 0), 0);
  EXPECT_EQ(cIO_read(stream.get(), &byte, 1), 0);
  EXPECT_EQ(cIO_tell(stream.get()), -1);
  EXPECT_EQ(cIO_seek(stream.get(), 0, cIO_seekDirection_start), -1);
  EXPECT_EQ(cIO_write(stream.get(), &byte, 1), -1);
  EXPECT_EQ(cIO_getSize(stream.get()), -1);
}

TEST(HeatshrinkStream, OpenRefusesBadArgumentsAndStartsAtTheSourcePosition) {
  const Bytes data = {0xFF, 0xA0, 0x80};
  SpanStream source(data);
  EXPECT_EQ(cIO_heatshrink_open(nullptr, 8, 4), nullptr);
  EXPECT_EQ(cIO_heatshrink_open(source.io(), 16, 4), nullptr);
  EXPECT_EQ(cIO_heatshrink_open(source.io(), 8, 8), nullptr);
  EXPECT_EQ(cIO_close(nullptr), 0);
  // Decoding must begin at A0, behind the 0xFF. Starting from offset 0 would give a literal 0xFF
  // first.
  source.position = 1;
  StreamPtr stream(cIO_heatshrink_open(source.io(), 8, 4));
  EXPECT_EQ(container_test::drain(stream.get()), Bytes{'A'});
}

TEST(HeatshrinkStream, FailingSourceFailsTheRead) {
  const Bytes compressed = container_test::readFixture("hs_w8_l4.bin");
  SpanStream source(compressed, 100);
  source.fail_from = 300;
  StreamPtr stream(cIO_heatshrink_open(source.io(), 8, 4));
  Bytes buffer(1 << 20);
  // The bytes decoded before the failure are not returned as a short count, because a caller would
  // take that for a normal end.
  EXPECT_EQ(cIO_read(stream.get(), buffer.data(), buffer.size()), -1);
}

}  // namespace
