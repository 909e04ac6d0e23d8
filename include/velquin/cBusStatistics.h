#ifndef VELQUIN_CBUSSTATISTICS_H
#define VELQUIN_CBUSSTATISTICS_H

// Statistics of the traffic of one file, gathered in one pass over its
// frames in time order, in memory bounded by the number of distinct
// identifiers (and the fixed bounds of the options), not of frames:
//
//   cBusStatistics statistics(options);
//   while (const cMdfBatch* batch = producer.next()) statistics.add(batch->view());
//   const cBusStatisticsResult result = statistics.finish();
//
// Per bus channel and kind: frames, first and last time, the time the frames
// held the bus (cBusFrameTime.h says how it is estimated), DLC and length
// histograms, error frames by type, and time bins of frames and bus time.
// Per channel, kind and identifier: frames, the DLCs and lengths seen and the
// gaps between frames (median of a sample of
// 256 of them (exact up to 256 gaps), min, max, standard
// deviation, the longest and where it starts). Per bus: the gaps in which a
// channel that was otherwise busy logged nothing.
//
// The time bins share one origin (the first frame) and one width, which
// starts at the option's width and doubles, adding neighbouring bins, when
// the frames run past the last bin: whatever the length of the log, there are
// at most maxBins. Not for two threads at once, but for one thread per Part
// (add() below).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "velquin/cBusFrameTime.h"
#include "velquin/cMdf.h"
#include "velquin/cMdfBatch.h"
#include "velquin/cMdfMessageMerge.h"

// Error types as the error frames log them: 1 to 5, 0 for any other.
enum { cBusStatistics_errorTypes = 6, cBusStatistics_maxDataLength = 64 };

struct cBusStatisticsOptions {
  cBusBitRates rates = cBusBitRates_default();
  // Rates of single channels (of either bus), over the rates above.
  std::map<uint8_t, cBusBitRates> channelRates;
  // A gap is longer than this and than gapBusyFactor times the median gap
  // between frames of its channel: a bus that sends a frame a second is not
  // silent between them.
  int64_t gapThresholdNs = 1000000000;
  double gapBusyFactor = 10.0;
  // The gaps kept, in time order; later ones are counted only.
  size_t maxGaps = 10000;
  size_t maxBins = 1000;
  int64_t binWidthNs = 1000000;
};

struct cBusTimeBins {
  std::vector<uint64_t> frames;
  std::vector<double> busySeconds;
};

struct cBusChannelStatistics {
  uint8_t channel = 0;
  uint8_t kind = 0;
  uint64_t frames = 0;
  int64_t firstNs = 0;
  int64_t lastNs = 0;
  double busySeconds = 0.0;
  std::array<uint64_t, 16> framesByDlc{};  // CAN data and remote frames
  // CAN data and remote frames (the length asked for), LIN frames
  std::array<uint64_t, cBusStatistics_maxDataLength + 1> framesByLength{};
  std::array<uint64_t, cBusStatistics_errorTypes> errorsByType{};
  cBusTimeBins bins;
  // Error frames only: the bins' error frames of each type.
  std::array<std::vector<uint64_t>, cBusStatistics_errorTypes> errorBins;
};

struct cBusIdentifierStatistics {
  uint8_t channel = 0;
  uint8_t kind = 0;
  bool extended = false;
  uint32_t id = 0;
  uint64_t frames = 0;
  int64_t firstNs = 0;
  int64_t lastNs = 0;
  uint16_t dlcsSeen = 0;                  // bit d: DLC d
  std::array<uint64_t, 2> lengthsSeen{};  // bit n of the 128: length n
  // Over the frames - 1 gaps; zero with fewer than two frames.
  double medianGapNs = 0.0;
  int64_t minGapNs = 0;
  int64_t maxGapNs = 0;
  double gapDeviationNs = 0.0;  // standard deviation of the gaps (of all of them)
  int64_t longestGapStartNs = 0;
};

struct cBusGap {
  uint8_t channel = 0;
  bool lin = false;
  int64_t startNs = 0;  // the last frame before it
  int64_t endNs = 0;    // the first frame after it
};

struct cBusStatisticsResult {
  std::vector<cBusChannelStatistics> channels;        // by channel, then kind
  std::vector<cBusIdentifierStatistics> identifiers;  // by channel, kind, IDE, id
  std::vector<cBusGap> gaps;                          // by start
  // Gaps past maxGaps, judged by the median of the gaps until each.
  uint64_t gapsNotKept = 0;
  uint64_t framesWithoutTime = 0;  // not finite, or no time since 1970 in int64 ns
  int64_t binOriginNs = 0;
  int64_t binWidthNs = 0;
  size_t binCount = 0;
};

class cBusStatistics {
 public:
  explicit cBusStatistics(cBusStatisticsOptions options = cBusStatisticsOptions());
  ~cBusStatistics();
  cBusStatistics(const cBusStatistics&) = delete;
  cBusStatistics& operator=(const cBusStatistics&) = delete;

  // What add() counts of a batch, in two parts that share nothing: one
  // thread may count the traffic of the batches (channels, bins, buses and
  // their gaps) while another counts their identifiers. Each part must see
  // every batch, in order.
  enum Part { traffic = 1, identifiers = 2, everything = traffic | identifiers };

  // A batch of the producer's (cMdfBatch.h), its rows in time order; rows
  // without a time are only counted.
  void add(const cMdfBatchView& batch, Part part = everything);
  // What the frames added so far give; the statistics can go on after it.
  cBusStatisticsResult finish() const;

 private:
  struct Frame;
  struct Run;
  struct ChannelState;
  struct IdentifierState;
  struct BusState;

  using StandardIds = std::array<IdentifierState*, 2048>;

  template <typename AddFrame>
  void forEachFrame(const cMdfBatchView& batch, AddFrame addFrame);
  void addTraffic(const Frame& frame);
  void addIdentifier(const Frame& frame);
  size_t binOf(int64_t timeNs);
  size_t newBinOf(int64_t timeNs);
  void widenBins();
  void sizeBins(ChannelState& state) const;
  ChannelState& channelState(uint8_t channel, uint8_t kind);
  double secondsOf(ChannelState& state, const Frame& frame);
  void addToBus(const Frame& frame);
  IdentifierState& identifierState(const Frame& frame);
  const cBusBitRates& ratesOf(uint8_t channel) const;

  cBusStatisticsOptions m_options;
  bool m_started = false;
  int64_t m_originNs = 0;
  int64_t m_binWidthNs = 0;
  size_t m_binCount = 0;
  // The bin of the last frame, as offsets from the origin [start, end).
  size_t m_lastBin = 0;
  uint64_t m_lastBinStart = 0;
  uint64_t m_lastBinEnd = 0;
  std::vector<std::unique_ptr<ChannelState>> m_channels;  // by channel and kind
  std::vector<ChannelState*> m_activeChannels;            // those with frames
  std::unordered_map<uint64_t, IdentifierState> m_identifiers;
  // The standard identifiers' states by identifier, found without hashing
  // (the map's elements stay where they are), by channel and kind.
  std::vector<std::unique_ptr<StandardIds>> m_standardIds;
  std::vector<std::unique_ptr<BusState>> m_buses;  // by channel, CAN then LIN
  uint64_t m_framesWithoutTime = 0;
};

// Adds the frames of the kinds (bits 1 << cMdfRecord_type) that pass the
// filter (null: all), through the file's batch producer; startNs is the
// file's start time. With threads, the producer decodes on a thread of its
// own while this one counts: only for a file whose reads need nothing of the
// calling thread. False when memory runs out (the frames added until then
// stay).
bool cBusStatistics_addFile(cBusStatistics* statistics, cMdf* file, uint64_t startNs,
                            uint32_t kinds, const cMdfMessageFilter* filter, bool threads = false);

#endif
