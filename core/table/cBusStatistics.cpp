#include "velquin/cBusStatistics.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "table/sampledMedian.h"
#include "velquin/cMdfRecord_type.h"

namespace {

constexpr size_t kindSlots = 8;
constexpr size_t busSlots = 256 * 2;

bool isLin(uint8_t kind) { return kind == cMdfRecord_type_LIN_Frame; }
bool isCan(uint8_t kind) { return !isLin(kind); }

// later - earlier, 0 when later is not, at most INT64_MAX: two int64 times
// can lie further apart than an int64 holds.
int64_t spanNs(int64_t earlier, int64_t later) {
  if (later <= earlier) return 0;
  const uint64_t span = static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
  return static_cast<int64_t>(std::min<uint64_t>(span, INT64_MAX));
}

uint64_t identifierKey(uint8_t channel, uint8_t kind, bool extended, uint32_t id) {
  return (uint64_t{channel} << 40) | (uint64_t{kind} << 33) | (uint64_t{extended} << 32) | id;
}

// The gaps between the frames of one stream of them: min, max, the longest
// and where it starts, sums for the mean and variance (shifted by the first
// gap, which keeps them exact enough without a division per frame) and the
// median of a sample of them.
struct GapTracker {
  bool seen = false;
  int64_t lastNs = 0;
  uint64_t gaps = 0;
  int64_t minNs = 0;
  int64_t maxNs = 0;
  int64_t longestStartNs = 0;
  double shift = 0.0;
  double sum = 0.0;
  double squares = 0.0;
  SampledMedian median;

  // The gap in front of this frame, or -1 for the first frame.
  int64_t add(int64_t timeNs) {
    if (!seen) {
      seen = true;
      lastNs = timeNs;
      return -1;
    }
    // Time order holds within a file; a stray earlier frame counts no gap.
    const int64_t gap = spanNs(lastNs, timeNs);
    if (gaps == 0) {
      minNs = maxNs = gap;
      longestStartNs = lastNs;
      shift = static_cast<double>(gap);
    } else if (gap < minNs) {
      minNs = gap;
    } else if (gap > maxNs) {
      maxNs = gap;
      longestStartNs = lastNs;
    }
    ++gaps;
    const double shifted = static_cast<double>(gap) - shift;
    sum += shifted;
    squares += shifted * shifted;
    median.add(static_cast<double>(gap));
    lastNs = std::max(lastNs, timeNs);
    return gap;
  }

  double deviation() const {
    if (gaps == 0) return 0.0;
    const double count = static_cast<double>(gaps);
    return std::sqrt(std::max(0.0, (squares - sum * sum / count) / count));
  }
};

void addToBin(std::vector<uint64_t>& bins, size_t bin, uint64_t count) {
  if (bins.size() <= bin) bins.resize(bin + 1, 0);
  bins[bin] += count;
}

template <typename Value>
void halve(std::vector<Value>& bins) {
  for (size_t i = 0; i < bins.size(); ++i) {
    bins[i / 2] = (i % 2 ? bins[i / 2] : Value{}) + bins[i];
  }
  bins.resize((bins.size() + 1) / 2);
}

}  // namespace

struct cBusStatistics::Frame {
  int64_t timeNs;
  uint8_t kind;
  uint8_t channel;
  uint32_t id;
  bool extended;
  bool fd;
  bool bitRateSwitch;
  uint8_t dlc;
  uint8_t dataLength;
  uint8_t errorType;
};

struct cBusStatistics::ChannelState {
  cBusChannelStatistics row;
  // Frames of a channel mostly repeat their format: the bus time of the
  // last one is kept with its format (length, IDE, EDL, BRS).
  uint32_t lastFormat = UINT32_MAX;
  double lastSeconds = 0.0;
  // The standard identifiers' states by identifier, found without hashing
  // (the map's elements stay where they are).
  std::unique_ptr<std::array<IdentifierState*, 2048>> standardIds;
};

struct cBusStatistics::IdentifierState {
  cBusIdentifierStatistics row;
  GapTracker gaps;
};

struct cBusStatistics::BusState {
  GapTracker gaps;
  std::vector<cBusGap> candidates;
  uint64_t notKept = 0;
};

cBusStatistics::cBusStatistics(cBusStatisticsOptions options)
    : m_options(std::move(options)), m_channels(256 * kindSlots), m_buses(busSlots) {
  m_options.maxBins = std::max<size_t>(m_options.maxBins, 1);
  m_options.binWidthNs = std::max<int64_t>(m_options.binWidthNs, 1);
  m_binWidthNs = m_options.binWidthNs;
}

cBusStatistics::~cBusStatistics() = default;

void cBusStatistics::add(const cMdfBatchView& batch) {
  if (!batch.timeNs || !batch.kind || !batch.busChannel || !batch.id) return;
  const auto at = [](const uint8_t* column, size_t row) {
    return column ? column[row] : uint8_t{0};
  };
  for (size_t row = 0; row < batch.rows; ++row) {
    if (batch.timeNs[row] == cMdfBatch_noTime) {
      ++m_framesWithoutTime;
      continue;
    }
    const Frame frame{batch.timeNs[row],       batch.kind[row],         batch.busChannel[row],
                      batch.id[row],           at(batch.ide, row) != 0, at(batch.edl, row) != 0,
                      at(batch.brs, row) != 0, at(batch.dlc, row),      at(batch.dataLength, row),
                      at(batch.errorType, row)};
    addFrame(frame);
  }
}

const cBusBitRates& cBusStatistics::ratesOf(uint8_t channel) const {
  if (m_options.channelRates.empty()) return m_options.rates;
  const auto found = m_options.channelRates.find(channel);
  return found == m_options.channelRates.end() ? m_options.rates : found->second;
}

cBusStatistics::ChannelState& cBusStatistics::channelState(uint8_t channel, uint8_t kind) {
  std::unique_ptr<ChannelState>& slot = m_channels[channel * kindSlots + kind % kindSlots];
  if (!slot) {
    slot = std::make_unique<ChannelState>();
    slot->row.channel = channel;
    slot->row.kind = kind;
  }
  return *slot;
}

void cBusStatistics::widenBins() {
  m_binWidthNs *= 2;
  m_lastBinStart = m_lastBinEnd = 0;
  m_binCount = (m_binCount + 1) / 2;
  for (std::unique_ptr<ChannelState>& state : m_channels) {
    if (!state) continue;
    halve(state->row.bins.frames);
    halve(state->row.bins.busySeconds);
    for (std::vector<uint64_t>& bins : state->row.errorBins) halve(bins);
  }
}

size_t cBusStatistics::binOf(int64_t timeNs) {
  if (!m_started) {
    m_started = true;
    m_originNs = timeNs;
  }
  // Unsigned: the span of two int64 times does not overflow it.
  const uint64_t offset =
      timeNs > m_originNs ? static_cast<uint64_t>(timeNs) - static_cast<uint64_t>(m_originNs) : 0;
  // Frames come in time order: most fall into the bin of the one before,
  // found without a division.
  if (offset >= m_lastBinStart && offset < m_lastBinEnd) return m_lastBin;
  // The width stops doubling before it overflows; with a single bin the
  // last one then also holds what lies beyond it.
  while (offset / static_cast<uint64_t>(m_binWidthNs) >= m_options.maxBins &&
         m_binWidthNs <= INT64_MAX / 2) {
    widenBins();
  }
  const size_t bin = static_cast<size_t>(
      std::min<uint64_t>(offset / static_cast<uint64_t>(m_binWidthNs), m_options.maxBins - 1));
  m_binCount = std::max(m_binCount, bin + 1);
  const uint64_t width = static_cast<uint64_t>(m_binWidthNs);
  m_lastBin = bin;
  m_lastBinStart = bin * width;
  // A bin that holds what lies beyond it (the width can double no more)
  // reaches to the end.
  const bool beyond = offset / width >= m_options.maxBins;
  m_lastBinEnd =
      beyond || m_lastBinStart > UINT64_MAX - width ? UINT64_MAX : m_lastBinStart + width;
  return bin;
}

cBusStatistics::IdentifierState& cBusStatistics::identifierState(ChannelState& channel,
                                                                 const Frame& frame,
                                                                 bool extended) {
  const uint64_t key = identifierKey(frame.channel, frame.kind, extended, frame.id);
  if (extended || frame.id >= 2048) return m_identifiers[key];
  if (!channel.standardIds) {
    channel.standardIds = std::make_unique<std::array<IdentifierState*, 2048>>();
    channel.standardIds->fill(nullptr);
  }
  IdentifierState*& slot = (*channel.standardIds)[frame.id];
  if (!slot) slot = &m_identifiers[key];
  return *slot;
}

void cBusStatistics::addFrame(const Frame& frame) {
  const size_t bin = binOf(frame.timeNs);
  const bool extended = frame.extended;
  const uint32_t length = std::min<uint32_t>(frame.dataLength, cBusStatistics_maxDataLength);
  ChannelState& state = channelState(frame.channel, frame.kind);
  const uint32_t format = length | uint32_t{extended} << 8 | uint32_t{frame.fd} << 9 |
                          uint32_t{frame.bitRateSwitch} << 10;
  if (format != state.lastFormat) {
    state.lastFormat = format;
    state.lastSeconds = cBusFrameTime_seconds(frame.kind, extended, frame.fd, frame.bitRateSwitch,
                                              length, &ratesOf(frame.channel));
  }
  const double seconds = state.lastSeconds;

  cBusChannelStatistics& channel = state.row;
  if (channel.frames++ == 0) channel.firstNs = frame.timeNs;
  channel.lastNs = std::max(channel.lastNs, frame.timeNs);
  channel.busySeconds += seconds;
  // LIN frames have no DLC; error frames neither a DLC nor a length.
  const bool hasDlc = isCan(frame.kind) && frame.kind != cMdfRecord_type_CAN_ErrorFrame;
  const bool hasLength = frame.kind != cMdfRecord_type_CAN_ErrorFrame;
  if (hasDlc) ++channel.framesByDlc[frame.dlc & 15];
  if (hasLength) ++channel.framesByLength[length];
  addToBin(channel.bins.frames, bin, 1);
  if (channel.bins.busySeconds.size() <= bin) channel.bins.busySeconds.resize(bin + 1, 0.0);
  channel.bins.busySeconds[bin] += seconds;

  BusState* bus = nullptr;
  {
    std::unique_ptr<BusState>& slot = m_buses[frame.channel * 2 + isLin(frame.kind)];
    if (!slot) slot = std::make_unique<BusState>();
    bus = slot.get();
  }
  const int64_t previousNs = bus->gaps.lastNs;
  const int64_t busGap = bus->gaps.add(frame.timeNs);
  if (busGap > m_options.gapThresholdNs) {
    if (bus->candidates.size() < m_options.maxGaps) {
      bus->candidates.push_back(
          cBusGap{frame.channel, isLin(frame.kind), previousNs, frame.timeNs});
    } else if (static_cast<double>(busGap) > m_options.gapBusyFactor * bus->gaps.median.median()) {
      // Judged by the median so far: the stored gaps wait for the final one.
      ++bus->notKept;
    }
  }

  if (frame.kind == cMdfRecord_type_CAN_ErrorFrame) {
    const uint8_t type = frame.errorType < cBusStatistics_errorTypes ? frame.errorType : 0;
    ++channel.errorsByType[type];
    addToBin(channel.errorBins[type], bin, 1);
    return;
  }

  IdentifierState& identifier = identifierState(state, frame, extended);
  cBusIdentifierStatistics& row = identifier.row;
  if (row.frames++ == 0) {
    row.channel = frame.channel;
    row.kind = frame.kind;
    row.extended = extended;
    row.id = frame.id;
    row.firstNs = frame.timeNs;
  }
  row.lastNs = std::max(row.lastNs, frame.timeNs);
  if (hasDlc) row.dlcsSeen |= uint16_t(1u << (frame.dlc & 15));
  row.lengthsSeen[length / 64] |= uint64_t{1} << (length % 64);
  identifier.gaps.add(frame.timeNs);
}

cBusStatisticsResult cBusStatistics::finish() const {
  cBusStatisticsResult result;
  for (const std::unique_ptr<ChannelState>& state : m_channels) {
    if (!state) continue;
    result.channels.push_back(state->row);
    cBusChannelStatistics& row = result.channels.back();
    row.bins.frames.resize(m_binCount, 0);
    row.bins.busySeconds.resize(m_binCount, 0.0);
    if (row.kind != cMdfRecord_type_CAN_ErrorFrame) continue;
    for (std::vector<uint64_t>& bins : row.errorBins) bins.resize(m_binCount, 0);
  }
  for (const auto& entry : m_identifiers) {
    cBusIdentifierStatistics row = entry.second.row;
    const GapTracker& gaps = entry.second.gaps;
    row.medianGapNs = gaps.median.median();
    row.minGapNs = gaps.minNs;
    row.maxGapNs = gaps.maxNs;
    row.gapDeviationNs = gaps.deviation();
    row.longestGapStartNs = gaps.longestStartNs;
    result.identifiers.push_back(row);
  }
  std::sort(result.identifiers.begin(), result.identifiers.end(),
            [](const cBusIdentifierStatistics& a, const cBusIdentifierStatistics& b) {
              return std::tie(a.channel, a.kind, a.extended, a.id) <
                     std::tie(b.channel, b.kind, b.extended, b.id);
            });
  for (const std::unique_ptr<BusState>& bus : m_buses) {
    if (!bus) continue;
    const double busy = m_options.gapBusyFactor * bus->gaps.median.median();
    for (const cBusGap& gap : bus->candidates) {
      if (static_cast<double>(spanNs(gap.startNs, gap.endNs)) > busy) result.gaps.push_back(gap);
    }
    result.gapsNotKept += bus->notKept;
  }
  std::sort(result.gaps.begin(), result.gaps.end(), [](const cBusGap& a, const cBusGap& b) {
    return std::tie(a.startNs, a.channel, a.lin) < std::tie(b.startNs, b.channel, b.lin);
  });
  if (result.gaps.size() > m_options.maxGaps) {
    result.gapsNotKept += result.gaps.size() - m_options.maxGaps;
    result.gaps.resize(m_options.maxGaps);
  }
  result.framesWithoutTime = m_framesWithoutTime;
  result.binOriginNs = m_originNs;
  result.binWidthNs = m_binWidthNs;
  result.binCount = m_binCount;
  return result;
}
