// Bus statistics: frame times from the frame formats, periods, gaps, time
// bins and error frames on batches made by hand, and the statistics of
// fixture files against the messages their expectations list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fixture_expectations.h"
#include "table/sampledMedian.h"
#include "velquin/cBusStatistics.h"
#include "velquin/cIO.h"
#include "velquin/cMdfBatch.h"
#include "velquin/cMdfFrameWriter.h"
#include "velquin/cMdfRecord_type.h"

namespace {

constexpr int64_t ms = 1000000;

// Flags of a frame made by hand.
enum : uint8_t { extendedId = 1, fdFrame = 2, switchesRate = 4 };

// Columns filled one row at a time. add() appends to each of them, so they keep the same length
// and index i means the same frame throughout; anything that fills one column directly breaks
// this.
struct Frames {
  std::vector<int64_t> time;
  std::vector<uint8_t> kind, channel, ide, edl, brs, dlc, length, errorType;
  std::vector<uint32_t> id;

  Frames& add(int64_t t, uint8_t k, uint8_t ch, uint32_t i, uint8_t len, uint8_t f = 0,
              uint8_t error = 0) {
    time.push_back(t);
    kind.push_back(k);
    channel.push_back(ch);
    id.push_back(i);
    ide.push_back(f & extendedId ? 1 : 0);
    edl.push_back(f & fdFrame ? 1 : 0);
    brs.push_back(f & switchesRate ? 1 : 0);
    // Lengths up to 8 are their own code. Longer ones get 15 whatever their size, so 12 and 64
    // bytes share a code, and a test of FD codes has to set them by itself.
    dlc.push_back(len <= 8 ? len : 15);
    length.push_back(len);
    errorType.push_back(error);
    // Returning the object lets calls be chained, which the tests use to write a sequence of
    // frames in time order.
    return *this;
  }
  Frames& can(int64_t t, uint8_t ch, uint32_t i, uint8_t len = 8, uint8_t f = 0) {
    return add(t, cMdfRecord_type_CAN_DataFrame, ch, i, len, f);
  }
  // An error frame gets identifier 0 and length 0; its channel and type are what the statistics
  // use.
  Frames& error(int64_t t, uint8_t ch, uint8_t type) {
    return add(t, cMdfRecord_type_CAN_ErrorFrame, ch, 0, 0, 0, type);
  }

  // The view points into the vectors without copying, so it holds until the next add() or the end
  // of this object. Columns not set here stay null.
  cMdfBatchView view() const {
    cMdfBatchView columns{};
    columns.rows = time.size();
    columns.timeNs = time.data();
    columns.kind = kind.data();
    columns.busChannel = channel.data();
    columns.id = id.data();
    columns.ide = ide.data();
    columns.edl = edl.data();
    columns.brs = brs.data();
    columns.dlc = dlc.data();
    columns.dataLength = length.data();
    columns.errorType = errorType.data();
    return columns;
  }
};

// Hands the frames over as a single batch. The frames must already be in time order, as nothing
// here sorts them.
cBusStatisticsResult statisticsOf(const Frames& frames,
                                  cBusStatisticsOptions options = cBusStatisticsOptions()) {
  cBusStatistics statistics(options);
  statistics.add(frames.view());
  return statistics.finish();
}

struct FrameTimeCase {
  const char* name;
  int kind;
  bool extended, fd, brs;
  uint32_t bytes;
  // For a standard frame of 8 bytes: 47 + 64 bits, plus (34 + 64 - 1) / 4 = 24 stuff bits, gives
  // 135. With the extended identifier it is 67 + 64 + (54 + 64 - 1) / 4 = 160. A remote frame
  // carries no payload whatever length it states: 67 + (54 - 1) / 4 = 80.
  double bits;      // at 500 kbit/s, or the LIN rate
  // Zero where the frame does not switch its rate; the data phase is then counted in bits instead.
  double dataBits;  // at 2 Mbit/s
};

// Worked from the frame layouts: classic frames are 47 (standard) or 67
// (extended) bits plus the payload and the worst-case stuff bits of start of
// frame to CRC; a standard FD frame of 64 bytes has 17 + 4 stuff + 12 bits
// at the arbitration rate and 5 + 512 + 129 stuff + 4 + 21 + 7 fixed stuff +
// 1 bits at the data rate.
const FrameTimeCase frameTimeCases[] = {
    {"classic_standard_empty", cMdfRecord_type_CAN_DataFrame, false, false, false, 0, 55, 0},
    {"classic_standard_8", cMdfRecord_type_CAN_DataFrame, false, false, false, 8, 135, 0},
    {"classic_extended_8", cMdfRecord_type_CAN_DataFrame, true, false, false, 8, 160, 0},
    {"remote_ignores_payload", cMdfRecord_type_CAN_RemoteFrame, true, false, false, 8, 80, 0},
    {"fd_64_switching", cMdfRecord_type_CAN_DataFrame, false, true, true, 64, 33, 679},
    // Without the switch the data phase runs at the arbitration rate.
    {"fd_64_not_switching", cMdfRecord_type_CAN_DataFrame, false, true, false, 64, 33 + 679, 0},
    // 17 + 5 + 96 = 118 stuffed bits: 29 stuff bits, 4 of them in arbitration; CRC-17.
    {"fd_12_switching", cMdfRecord_type_CAN_DataFrame, false, true, true, 12, 33,
     5 + 96 + 25 + 4 + 17 + 6 + 1},
    {"error_frame", cMdfRecord_type_CAN_ErrorFrame, false, false, false, 0, 17, 0},
};

class FrameTime : public testing::TestWithParam<FrameTimeCase> {};

TEST_P(FrameTime, FollowsTheFrameFormat) {
  const FrameTimeCase& c = GetParam();
  const cBusBitRates rates = cBusBitRates_default();
  // The two phases are timed apart and added. The switching frame of 64 bytes takes 33 / 500000 s
  // = 66 us plus 679 / 2000000 s = 339.5 us, together 405.5 us.
  EXPECT_DOUBLE_EQ(cBusFrameTime_seconds(c.kind, c.extended, c.fd, c.brs, c.bytes, &rates),
                   c.bits / 500000.0 + c.dataBits / 2000000.0);
}

// The prefix makes the suite's full name Formats/FrameTime, so the plain tests of FrameTime, which
// do not use the parameter class, form a suite of their own.
INSTANTIATE_TEST_SUITE_P(Formats, FrameTime, testing::ValuesIn(frameTimeCases),
                         [](const testing::TestParamInfo<FrameTimeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FrameTime, LinCountsBytesOfTenBitsAtItsOwnRate) {
  const cBusBitRates rates = cBusBitRates_default();
  // 34 header bits, 8 data bytes and the checksum.
  EXPECT_DOUBLE_EQ(cBusFrameTime_seconds(cMdfRecord_type_LIN_Frame, false, false, false, 8, &rates),
                   124 / 19200.0);
  // A rate of zero must give a time of 0 and not a division by zero. A record type that is no
  // frame with a known time and a missing table of rates give 0 in the same way.
  const cBusBitRates none{0, 0, 0};
  EXPECT_EQ(cBusFrameTime_seconds(cMdfRecord_type_CAN_DataFrame, false, false, false, 8, &none), 0);
  EXPECT_EQ(
      cBusFrameTime_seconds(cMdfRecord_type_LIN_ChecksumError, false, false, false, 8, &rates), 0);
  EXPECT_EQ(cBusFrameTime_seconds(cMdfRecord_type_CAN_DataFrame, false, false, false, 8, nullptr),
            0);
}

TEST(SampledMedian, ExactWhileTheSampleHoldsEveryValue) {
  SampledMedian few;
  for (double v : {5.0, 1.0, 4.0, 2.0}) few.add(v);
  // With an even number of values the median is the mean of the middle two: 1, 2, 4, 5 gives (2 +
  // 4) / 2 = 3. Asking for it does not end the sampling: after 100 is added the middle of five
  // values is 4.
  EXPECT_DOUBLE_EQ(few.median(), 3.0);
  few.add(100.0);
  EXPECT_DOUBLE_EQ(few.median(), 4.0);
  SampledMedian none;
  EXPECT_EQ(none.median(), 0.0);
}

TEST(SampledMedian, KeepsTiedPeriodsAndComesCloseOnJitteredOnes) {
  // A period logged to the microsecond and one long gap: the ties must win.
  SampledMedian tied;
  // 4999 of the 5000 values are equal, so the median has to be exactly 1.0, with no trace of the
  // one gap of 2000.
  for (int i = 0; i < 5000; ++i) tied.add(i == 99 ? 2000.0 : 1.0);
  EXPECT_DOUBLE_EQ(tied.median(), 1.0);

  // 10 ms +- 0.5 ms of pseudo-random jitter, one gap in twenty twice as long.
  SampledMedian jittered;
  std::vector<double> values;
  uint32_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    // A linear congruential generator on 32 bits. Unsigned arithmetic wraps by definition, so the
    // sequence, and with it the result, is the same in each run and on each platform.
    seed = seed * 1103515245u + 12345u;
    // The upper 16 bits divided by 65536 lie in [0, 1), so the jitter lies in [-0.5, 0.5).
    const double jitter = (static_cast<double>(seed >> 16) / 65536.0 - 0.5) * 1.0;
    const double value = (i % 20 == 0 ? 20.0 : 10.0) + jitter;
    values.push_back(value);
    jittered.add(value);
  }
  // Puts the true median in its place without sorting the rest. For 20000 values this is the upper
  // of the two middle ones, which lie close together next to the tolerance used below.
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  // The sample median's spread: about 1.25 sigma / sqrt(256) of a 0.29 ms sigma.
  EXPECT_NEAR(jittered.median(), values[values.size() / 2], 0.1);
  // The count covers each value added, not just those the sample kept.
  EXPECT_EQ(jittered.count(), 20000u);
}

TEST(BusStatistics, PeriodsOfEachIdentifierAndBusTimeOfEachChannel) {
  Frames frames;
  // 0x100 at 0, 10, 20 and 35 ms: gaps 10, 10, 15. The extended 0x100 is
  // another identifier; channel 2 another bus.
  frames.can(0, 1, 0x100).can(2 * ms, 1, 0x100, 8, extendedId);
  frames.can(10 * ms, 1, 0x100).can(20 * ms, 1, 0x100).can(30 * ms, 2, 0x7FF, 3);
  frames.can(35 * ms, 1, 0x100, 4).can(40 * ms, 1, 0x100, 8, extendedId);
  const cBusStatisticsResult result = statisticsOf(frames);

  // The rows come by channel, then standard before extended, then identifier, and the indices
  // below rely on it. The same number 0x100 gives two rows because its two formats are different
  // identifiers.
  ASSERT_EQ(result.identifiers.size(), 3u);
  const cBusIdentifierStatistics& standard = result.identifiers[0];
  EXPECT_EQ(std::make_tuple(standard.channel, standard.extended, standard.id, standard.frames),
            std::make_tuple(uint8_t{1}, false, 0x100u, uint64_t{4}));
  EXPECT_EQ(standard.firstNs, 0);
  EXPECT_EQ(standard.lastNs, 35 * ms);
  EXPECT_DOUBLE_EQ(standard.medianGapNs, 10.0 * ms);
  EXPECT_EQ(standard.minGapNs, 10 * ms);
  EXPECT_EQ(standard.maxGapNs, 15 * ms);
  // Names the frame before the longest gap: the 15 ms run from 20 to 35 ms.
  EXPECT_EQ(standard.longestGapStartNs, 20 * ms);
  // Gaps 10, 10, 15 ms: mean 35/3, deviation sqrt(50/9) ms.
  EXPECT_NEAR(standard.gapDeviationNs, std::sqrt(50.0 / 9.0) * ms, 1.0);
  // One bit for each code seen: the frames had codes 8 and 4. lengthsSeen marks the lengths in the
  // same way, with these two in its first word.
  EXPECT_EQ(standard.dlcsSeen, (1u << 8) | (1u << 4));
  EXPECT_EQ(standard.lengthsSeen[0], (uint64_t{1} << 8) | (uint64_t{1} << 4));

  const cBusIdentifierStatistics& extended = result.identifiers[1];
  EXPECT_TRUE(extended.extended);
  EXPECT_EQ(extended.frames, 2u);
  // Two frames at 2 and 40 ms make one gap of 38 ms, which is the median, and a single gap has no
  // deviation. An identifier seen once has no gap, and its least and greatest gaps read 0.
  EXPECT_DOUBLE_EQ(extended.medianGapNs, 38.0 * ms);
  EXPECT_EQ(extended.gapDeviationNs, 0.0);
  const cBusIdentifierStatistics& single = result.identifiers[2];
  EXPECT_EQ(std::make_tuple(single.channel, single.frames, single.minGapNs, single.maxGapNs),
            std::make_tuple(uint8_t{2}, uint64_t{1}, int64_t{0}, int64_t{0}));

  ASSERT_EQ(result.channels.size(), 2u);
  const cBusChannelStatistics& one = result.channels[0];
  // The channel joins both identifier formats: four standard and two extended frames, from 0 to 40
  // ms.
  EXPECT_EQ(std::make_tuple(one.channel, one.kind, one.frames, one.firstNs, one.lastNs),
            std::make_tuple(uint8_t{1}, uint8_t{1}, uint64_t{6}, int64_t{0}, int64_t{40 * ms}));
  // Three standard 8-byte frames, one standard 4-byte frame (95 bits), two
  // extended 8-byte frames.
  EXPECT_DOUBLE_EQ(one.busySeconds, (3 * 135 + 95 + 2 * 160) / 500000.0);
  EXPECT_EQ(one.framesByDlc[8], 5u);
  EXPECT_EQ(one.framesByLength[4], 1u);
  // A standard frame of 3 bytes: 47 bits, 24 of payload and (34 + 24 - 1) / 4 = 14 stuff bits, 85
  // in all.
  EXPECT_DOUBLE_EQ(result.channels[1].busySeconds, (47 + 24 + 14) / 500000.0);
}

TEST(BusStatistics, RatesOfOneChannelOverTheDefaults) {
  Frames frames;
  frames.can(0, 1, 1).can(0, 2, 1);
  cBusStatisticsOptions options;
  // The entry is looked up by channel number, so channel 2 gets its own rates while channel 1
  // keeps the defaults. The same 135 bits then take 540 us instead of 270 us.
  options.channelRates[2] = cBusBitRates{250000.0, 1000000.0, 9600.0};
  const cBusStatisticsResult result = statisticsOf(frames, options);
  ASSERT_EQ(result.channels.size(), 2u);
  EXPECT_DOUBLE_EQ(result.channels[0].busySeconds, 135 / 500000.0);
  EXPECT_DOUBLE_EQ(result.channels[1].busySeconds, 135 / 250000.0);
}

TEST(BusStatistics, GapsOnlyWhereABusyChannelFellSilent) {
  Frames frames;
  // Channel 1 sends every millisecond, stops for 2 s and goes on; channel 2
  // sends every 1.5 s, which is its normal pace and no gap. LIN channel 1 is
  // another bus than CAN channel 1.
  int64_t t = 0;
  for (int i = 0; i < 100; ++i, t += ms) frames.can(t, 1, 0x10);
  // The loop has already moved t one step past the last frame, so the silence begins at t - ms =
  // 99 ms and ends at 2099 ms.
  const int64_t silenceStart = t - ms;
  const int64_t silenceEnd = silenceStart + 2000 * ms;
  for (t = silenceEnd; t < silenceEnd + 100 * ms; t += ms) frames.can(t, 1, 0x10);
  std::vector<std::tuple<int64_t, uint8_t, uint8_t>> order;
  Frames sorted;
  for (size_t i = 0; i < frames.time.size(); ++i) {
    // Channel 1's frames are gathered with the others as tuples whose first element is the time.
    // Sorting the tuples thus sorts by time, then by kind and channel, and gives one sequence of
    // rows from buses written down one after another.
    order.emplace_back(frames.time[i], cMdfRecord_type_CAN_DataFrame, 1);
  }
  // Frames at 0, 1500 and 3000 ms: long pauses, but each is as long as this channel's usual one.
  for (int i = 0; i < 3; ++i) order.emplace_back(i * 1500 * ms, cMdfRecord_type_CAN_DataFrame, 2);
  order.emplace_back(5 * ms, cMdfRecord_type_LIN_Frame, 1);
  std::sort(order.begin(), order.end());
  for (const auto& [time, kind, channel] : order) sorted.add(time, kind, channel, 0x10, 8);

  const cBusStatisticsResult result = statisticsOf(sorted);
  // One gap in all: none for the slow channel 2 and none for the single LIN frame at 5 ms,
  // although LIN channel 1 stays silent from then on.
  ASSERT_EQ(result.gaps.size(), 1u);
  EXPECT_EQ(result.gaps[0].channel, 1);
  EXPECT_FALSE(result.gaps[0].lin);
  EXPECT_EQ(result.gaps[0].startNs, silenceStart);
  EXPECT_EQ(result.gaps[0].endNs, silenceEnd);
  EXPECT_EQ(result.gapsNotKept, 0u);

  cBusStatisticsOptions keepNone;
  // A bound of 0 keeps no gap, but what was found is still counted in gapsNotKept, so a caller can
  // tell a cut list from a file without gaps.
  keepNone.maxGaps = 0;
  EXPECT_TRUE(statisticsOf(sorted, keepNone).gaps.empty());
  EXPECT_EQ(statisticsOf(sorted, keepNone).gapsNotKept, 1u);
}

TEST(BusStatistics, TimeBinsWidenToStayWithinTheirBound) {
  Frames frames;
  // Five frames at 1000 to 1040 ns would need five bins of 10 ns. Four are allowed, so the width
  // doubles to 20: 1000 and 1010 share the first bin, 1020 and 1030 the second, and 1040 has the
  // third.
  for (int i = 0; i < 5; ++i) frames.can(1000 + i * 10, 1, 1);  // one frame every 10 ns
  cBusStatisticsOptions options;
  options.maxBins = 4;
  options.binWidthNs = 10;
  const cBusStatisticsResult result = statisticsOf(frames, options);
  // The bins start at the first frame's time, not at zero or at a multiple of the width.
  EXPECT_EQ(result.binOriginNs, 1000);
  EXPECT_EQ(result.binWidthNs, 20);
  ASSERT_EQ(result.channels.size(), 1u);
  EXPECT_EQ(result.channels[0].bins.frames, (std::vector<uint64_t>{2, 2, 1}));
  ASSERT_EQ(result.channels[0].bins.busySeconds.size(), 3u);
  EXPECT_DOUBLE_EQ(result.channels[0].bins.busySeconds[0], 2 * 135 / 500000.0);

  // The widest span two times can have fits one bin: the width stops short
  // of overflowing.
  Frames extremes;
  // The distance between these two times does not fit a signed 64-bit number, so neither the bin's
  // index nor its width may be worked out with a plain signed difference.
  extremes.can(INT64_MIN + 1, 1, 1).can(INT64_MAX, 1, 1);
  options.maxBins = 1;
  const cBusStatisticsResult widest = statisticsOf(extremes, options);
  EXPECT_EQ(widest.channels[0].bins.frames, (std::vector<uint64_t>{2}));
  EXPECT_GT(widest.binWidthNs, 0);
  // The options are used again below, so the bound goes back to 4.
  options.maxBins = 4;

  // A frame centuries later widens the bins as often as it takes, no more.
  frames.can(INT64_MAX, 1, 1);
  const cBusStatisticsResult far = statisticsOf(frames, options);
  EXPECT_LE(far.binCount, 4u);
  // When the bins have grown that wide, the 40 ns between the first five frames vanish in the
  // first bin. Merging bins must add their counts up, and the late frame must land in another bin
  // than the first.
  EXPECT_EQ(far.channels[0].bins.frames.front(), 5u);
  EXPECT_EQ(far.channels[0].bins.frames.back(), 1u);
}

TEST(BusStatistics, ErrorFramesByTypeInTheirChannelAndBins) {
  Frames frames;
  frames.can(0, 1, 1).error(1 * ms, 1, 2).error(2 * ms, 1, 2).error(3 * ms, 1, 5);
  frames.error(4 * ms, 1, 200);  // no type the loggers know: counted as 0
  cBusStatisticsOptions options;
  // Bins begin at the data frame at 0 and are 2 ms wide: the error at 1 ms falls into the first,
  // those at 2 and 3 ms into the second, the one at 4 ms into the third. This gives the three
  // lists checked below.
  options.binWidthNs = 2 * ms;
  const cBusStatisticsResult result = statisticsOf(frames, options);
  // Error frames have a row apart from the data frames of the same channel number, so channels has
  // two rows for channel 1, data frames first.
  ASSERT_EQ(result.channels.size(), 2u);
  const cBusChannelStatistics& errors = result.channels[1];
  EXPECT_EQ(errors.kind, cMdfRecord_type_CAN_ErrorFrame);
  EXPECT_EQ(errors.frames, 4u);
  EXPECT_EQ(errors.errorsByType[2], 2u);
  EXPECT_EQ(errors.errorsByType[5], 1u);
  EXPECT_EQ(errors.errorsByType[0], 1u);
  EXPECT_EQ(errors.errorBins[2], (std::vector<uint64_t>{1, 1, 0}));
  EXPECT_EQ(errors.errorBins[5], (std::vector<uint64_t>{0, 1, 0}));
  EXPECT_EQ(errors.errorBins[0], (std::vector<uint64_t>{0, 0, 1}));
  // Error frames have no identifier, DLC or length.
  EXPECT_EQ(errors.framesByDlc[0] + errors.framesByLength[0], 0u);
  ASSERT_EQ(result.identifiers.size(), 1u);
  EXPECT_EQ(result.identifiers[0].kind, cMdfRecord_type_CAN_DataFrame);
}

TEST(BusStatistics, NothingAddedGivesEmptyTables) {
  cBusStatistics statistics;
  // A view with no rows and null columns must be accepted and leave the statistics as they were.
  statistics.add(cMdfBatchView{});  // no columns
  const cBusStatisticsResult result = statistics.finish();
  EXPECT_TRUE(result.channels.empty());
  EXPECT_TRUE(result.identifiers.empty());
  EXPECT_EQ(result.binCount, 0u);
  EXPECT_FALSE(cBusStatistics_addFile(&statistics, nullptr, 0, cMdfBatch_everyKind, nullptr));
}

class FileStatistics : public testing::TestWithParam<const char*> {};

// Builds the table of identifiers from the fixture's list of messages and again through the
// statistics, then compares the maps whole, so a missing identifier fails as surely as a surplus
// one.
TEST_P(FileStatistics, CountsEveryMessageOfTheFileOnce) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  const std::string name = std::string(GetParam()) + ".mf4";
  const velquin_test::Expectation expectation = velquin_test::loadExpectation(name);
  velquin_test::OpenFixture file(name);
  ASSERT_NE(file.mdf, nullptr);
  const uint64_t startNs = expectation.number("start_time_ns");

  using Key = std::tuple<int, int, bool, uint32_t>;                // channel, kind, IDE, id
  std::map<Key, std::tuple<uint64_t, int64_t, int64_t>> expected;  // frames, first, last
  for (const auto& steps : expectation.groups) {
    for (const auto& step : steps) {
      // Type 3 is the error frame, which has no identifier and so no row in this table. The other
      // types from 1 to 4 do.
      if (step.type() < 1 || step.type() > 4 || step.type() == 3) continue;
      const int64_t t = static_cast<int64_t>(startNs) + std::llround(step.f("timestamp") * 1e9);
      // Inserts a count of 0 with t as first and last time when the key is new, and changes
      // nothing otherwise. The count then goes up in both cases, so a new key ends at 1.
      auto [entry, fresh] =
          expected.try_emplace(Key{static_cast<int>(step.u("bus")), step.type(), step.flag("ide"),
                                   static_cast<uint32_t>(step.u("id"))},
                               0, t, t);
      ++std::get<0>(entry->second);
      if (!fresh) {
        // The listed messages need not be in time order, so the first and last times are found as
        // least and greatest, not by position.
        std::get<1>(entry->second) = std::min(std::get<1>(entry->second), t);
        std::get<2>(entry->second) = std::max(std::get<2>(entry->second), t);
      }
    }
  }
  cBusStatistics statistics;
  ASSERT_TRUE(cBusStatistics_addFile(&statistics, file.mdf, startNs, cMdfBatch_everyKind, nullptr));
  std::map<Key, std::tuple<uint64_t, int64_t, int64_t>> counted;
  for (const cBusIdentifierStatistics& row : statistics.finish().identifiers) {
    counted[Key{row.channel, row.kind, row.extended, row.id}] = {row.frames, row.firstNs,
                                                                 row.lastNs};
  }
  EXPECT_EQ(counted, expected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FileStatistics,
                         testing::Values("sorted_can_multi", "sorted_can_fd_sd", "lin",
                                         "unsorted_can", "unfinished_two_groups",
                                         "out_of_order_groups", "empty"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// Sums over identifiers and not channels, so error frames, which have no identifier, are left out
// just as the tests' own counts leave them out.
uint64_t identifierFrames(const cBusStatisticsResult& result) {
  uint64_t frames = 0;
  for (const cBusIdentifierStatistics& row : result.identifiers) frames += row.frames;
  return frames;
}

TEST(FileStatistics, FilterKeepsTheChosenKindsChannelsIdsAndTimes) {
  if (velquin_test::fixtureDir().empty()) GTEST_SKIP() << "VELQUIN_FIXTURE_DIR is not set";
  const velquin_test::Expectation expectation =
      velquin_test::loadExpectation("sorted_can_multi.mf4");
  velquin_test::OpenFixture file("sorted_can_multi.mf4");
  ASSERT_NE(file.mdf, nullptr);
  // The steps of frames with identifiers, on the filtered channel and in the
  // time range (ns from the start), and those with the extended identifier
  // 0x1FFFFFFF.
  const int64_t from = 2 * ms, to = 20 * ms;
  uint64_t inRange = 0, withLastId = 0;
  for (const auto& steps : expectation.groups) {
    for (const auto& step : steps) {
      if (step.type() < 1 || step.type() > 4 || step.type() == 3) continue;
      const int64_t t = std::llround(step.f("timestamp") * 1e9);
      inRange += step.u("bus") == 1 && t >= from && t < to;
      withLastId += step.u("id") == 0x1FFFFFFF;
    }
  }
  // Without frames to find, a filter that drops everything would pass the comparisons below.
  ASSERT_GT(inRange, 0u);
  ASSERT_GT(withLastId, 1u);

  // Makes new statistics for each call, so counts from one filter do not run into the next. The
  // start is given as 0; the filter's bounds are offsets from the start and do not depend on it.
  const auto framesWith = [&](uint32_t kinds, const cMdfMessageFilter& filter) {
    cBusStatistics statistics;
    EXPECT_TRUE(cBusStatistics_addFile(&statistics, file.mdf, 0, kinds, &filter));
    return identifierFrames(statistics.finish());
  };
  const uint8_t channelOne = 1;
  cMdfMessageFilter filter{};
  filter.hasStart = filter.hasEnd = true;
  filter.startNs = from;
  filter.endNs = to;
  filter.channels = &channelOne;
  filter.channelCount = 1;
  EXPECT_EQ(framesWith(cMdfBatch_everyKind, filter), inRange);
  // A range names its first and last identifier, both included, so a single identifier is written
  // twice.
  const uint32_t lastId[] = {0x1FFFFFFF, 0x1FFFFFFF};
  // Clears the time bounds and the channel set above; otherwise the identifiers would be counted
  // within that selection only.
  filter = cMdfMessageFilter{};
  filter.idRanges = lastId;
  filter.idRangeCount = 1;
  EXPECT_EQ(framesWith(cMdfBatch_everyKind, filter), withLastId);
  EXPECT_EQ(framesWith(1u << cMdfRecord_type_LIN_Frame, cMdfMessageFilter{}), 0u);
}

// Frames written into a new file of their own, each with a payload of its
// data length; the path, empty when writing failed.
std::string writtenFile(const Frames& frames, const char* name) {
  // The offsets start at 0 and each length is added to the last one: lengths 3, 0, 8 give 0, 3, 3,
  // 11. The last offset is also the size of the payload, whose bytes are all alike because the
  // statistics do not look at them.
  std::vector<int32_t> offsets{0};
  for (uint8_t length : frames.length) offsets.push_back(offsets.back() + length);
  const std::vector<uint8_t> payload(static_cast<size_t>(offsets.back()), 0x55);
  cMdfWriterFrames columns{};
  columns.rows = frames.time.size();
  columns.timestampNs = frames.time.data();
  // Frames of several kinds are mixed here, so the kind goes in as a column. The edl and brs
  // columns are not passed on, so frames marked as FD would not be written as such.
  columns.kind = frames.kind.data();
  columns.busChannel = frames.channel.data();
  columns.id = frames.id.data();
  columns.ide = frames.ide.data();
  columns.dlc = frames.dlc.data();
  columns.dataLength = frames.length.data();
  columns.errorType = frames.errorType.data();
  columns.payloadOffsets = offsets.data();
  columns.payload = payload.data();
  const std::string path = testing::TempDir() + name;
  cIO_s* stream = cIO_file_open(path.c_str(), cIO_file_modeWrite);
  if (!stream) return "";
  cMdfWriterOptions options{};
  // Takes the first frame's time as the file's start, so frames must not be empty and its first
  // frame should be the earliest.
  options.startTimeNs = static_cast<uint64_t>(frames.time.front());
  cMdfFrameWriter* writer = cMdfFrameWriter_open(stream, &options);
  const bool written =
      writer && cMdfFrameWriter_write(writer, &columns) && cMdfFrameWriter_finish(writer);
  cMdfFrameWriter_close(writer);
  cIO_close(stream);
  return written ? path : "";
}

// Reads the file from its beginning with statistics of its own, so two calls on one open file can
// be compared. The last argument alone decides whether the work is shared among threads.
cBusStatisticsResult statisticsOfFile(cMdf* file, int64_t startNs, bool threads) {
  cBusStatistics statistics;
  EXPECT_TRUE(cBusStatistics_addFile(&statistics, file, static_cast<uint64_t>(startNs),
                                     cMdfBatch_everyKind, nullptr, threads));
  return statistics.finish();
}

// The producer, the traffic and the identifiers each on a thread of their
// own, handing batches on: over a file of several batches they must count
// exactly what one thread counts.
TEST(FileStatistics, ThreadsCountWhatOneThreadCounts) {
  const int64_t start = int64_t{1700000000} * 1000 * ms;
  Frames frames;
  // Seven batches: more than the buffers that go round between the threads.
  for (int64_t i = 0; i < 400000; ++i) {
    // Three seconds of silence half-way.
    const int64_t t = start + i * ms / 20 + (i >= 200000 ? 3000 * ms : 0);
    // One frame in a thousand is an error frame on channel 1. Its type goes up by one from each to
    // the next and starts again after the last type: frame 999 has type 0, frame 1999 type 1.
    if (i % 1000 == 999) {
      frames.error(t, 1, static_cast<uint8_t>(i / 1000 % cBusStatistics_errorTypes));
    } else {
      // 3, 97 and 5 have no common factor, so each channel meets each identifier in both formats,
      // the pattern repeating every 1455 frames. This is where the 3 * 97 * 2 = 582 identifiers
      // expected below come from.
      frames.can(t, static_cast<uint8_t>(1 + i % 3), static_cast<uint32_t>(i % 97),
                 static_cast<uint8_t>(i % 9), i % 5 == 0 ? extendedId : 0);
    }
  }
  const std::string path = writtenFile(frames, "velquin_statistics_threads.mf4");
  ASSERT_FALSE(path.empty()) << cReason_getText();
  cIO_s* stream = cIO_file_open(path.c_str(), cIO_file_modeRead);
  cMdf* file = cMdf_open(stream);
  ASSERT_NE(file, nullptr);
  const cBusStatisticsResult alone = statisticsOfFile(file, start, false);
  const cBusStatisticsResult threaded = statisticsOfFile(file, start, true);
  // The file is closed before the stream it reads from. The two results are used after this, so
  // they must not point into the file.
  cMdf_close(file);
  cIO_close(stream);
  std::remove(path.c_str());

  // Ties the compared fields by reference, so the row must outlive the tuple. The comparison is
  // exact for the sums of seconds too: the threaded run has to add them up in the same order,
  // since another order could change the last bits.
  const auto channel = [](const cBusChannelStatistics& c) {
    return std::tie(c.channel, c.kind, c.frames, c.firstNs, c.lastNs, c.busySeconds, c.framesByDlc,
                    c.framesByLength, c.errorsByType, c.bins.frames, c.bins.busySeconds,
                    c.errorBins);
  };
  const auto identifier = [](const cBusIdentifierStatistics& i) {
    return std::tie(i.channel, i.kind, i.extended, i.id, i.frames, i.firstNs, i.lastNs, i.dlcsSeen,
                    i.lengthsSeen, i.medianGapNs, i.minGapNs, i.maxGapNs, i.gapDeviationNs,
                    i.longestGapStartNs);
  };
  ASSERT_EQ(alone.channels.size(), 4u);  // three channels of data frames, one of errors
  ASSERT_EQ(threaded.channels.size(), alone.channels.size());
  uint64_t counted = 0;
  for (size_t at = 0; at < alone.channels.size(); ++at) {
    // The check prints the row's index and not its fields, which is enough to find the row in both
    // results.
    EXPECT_TRUE(channel(threaded.channels[at]) == channel(alone.channels[at])) << at;
    counted += alone.channels[at].frames;
  }
  // Each frame belongs to exactly one channel row, error frames included, so the rows add up to
  // all that was written.
  EXPECT_EQ(counted, frames.time.size());
  ASSERT_EQ(alone.identifiers.size(), 3u * 97 * 2);  // channels, ids, IDE
  ASSERT_EQ(threaded.identifiers.size(), alone.identifiers.size());
  for (size_t at = 0; at < alone.identifiers.size(); ++at) {
    EXPECT_TRUE(identifier(threaded.identifiers[at]) == identifier(alone.identifiers[at])) << at;
  }
  // The silence on each of the three channels.
  ASSERT_EQ(alone.gaps.size(), 3u);
  ASSERT_EQ(threaded.gaps.size(), 3u);
  for (size_t at = 0; at < alone.gaps.size(); ++at) {
    EXPECT_EQ(
        std::tie(threaded.gaps[at].channel, threaded.gaps[at].startNs, threaded.gaps[at].endNs),
        std::tie(alone.gaps[at].channel, alone.gaps[at].startNs, alone.gaps[at].endNs));
  }
  // The bins of two results can be compared one by one only if origin and width agree, so these
  // are checked besides the counts.
  EXPECT_EQ(std::tie(threaded.binOriginNs, threaded.binWidthNs, threaded.binCount),
            std::tie(alone.binOriginNs, alone.binWidthNs, alone.binCount));
}

}  // namespace
