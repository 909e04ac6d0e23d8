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
  uint8_t dataLength;  // at most cBusStatistics_maxDataLength
  uint8_t errorType;   // below cBusStatistics_errorTypes
};

// Frames of one channel and kind in a row, of one format and in one bin, not
// yet counted in the channel's row: traffic mostly repeats its formats, and
// counting a run at once keeps the work per frame to a comparison.
struct cBusStatistics::Run {
  uint32_t format = UINT32_MAX;  // none yet
  size_t bin = 0;
  uint64_t frames = 0;
  double seconds = 0.0;  // the bus time of one of them
  uint8_t dlc = 0;
  uint8_t length = 0;
  uint8_t errorType = 0;

  static uint32_t formatOf(const Frame& frame) {
    return uint32_t{frame.dlc} | uint32_t{frame.dataLength} << 4 | uint32_t{frame.extended} << 11 |
           uint32_t{frame.fd} << 12 | uint32_t{frame.bitRateSwitch} << 13 |
           uint32_t{frame.errorType} << 14;
  }

  // Into the row's counts and bins (sized past the bin).
  void countInto(cBusChannelStatistics& row) const {
    if (frames == 0) return;
    const double busy = seconds * static_cast<double>(frames);
    row.frames += frames;
    row.busySeconds += busy;
    row.bins.frames[bin] += frames;
    row.bins.busySeconds[bin] += busy;
    // LIN frames have no DLC; error frames neither a DLC nor a length.
    if (row.kind == cMdfRecord_type_CAN_ErrorFrame) {
      row.errorsByType[errorType] += frames;
      row.errorBins[errorType][bin] += frames;
      return;
    }
    if (isCan(row.kind)) row.framesByDlc[dlc] += frames;
    row.framesByLength[length] += frames;
  }
};

struct cBusStatistics::ChannelState {
  cBusChannelStatistics row;
  Run run;
  // The bus time of a frame by its length, IDE, EDL and BRS (negative: not
  // worked out yet).
  std::unique_ptr<std::array<double, (cBusStatistics_maxDataLength + 1) * 8>> seconds;
};

struct cBusStatistics::IdentifierState {
  cBusIdentifierStatistics row;
  GapTracker gaps;
};

struct cBusStatistics::BusState {
  int64_t lastNs = 0;
  SampledMedian gaps;  // between frames of all kinds of the bus
  std::vector<cBusGap> candidates;
  uint64_t notKept = 0;
};

cBusStatistics::cBusStatistics(cBusStatisticsOptions options)
    : m_options(std::move(options)),
      m_channels(256 * kindSlots),
      m_standardIds(256 * kindSlots),
      m_buses(busSlots) {
  m_options.maxBins = std::max<size_t>(m_options.maxBins, 1);
  m_options.binWidthNs = std::max<int64_t>(m_options.binWidthNs, 1);
  m_binWidthNs = m_options.binWidthNs;
}

cBusStatistics::~cBusStatistics() = default;

template <typename AddFrame>
void cBusStatistics::forEachFrame(const cMdfBatchView& batch, AddFrame addFrame) {
  // A view made by hand may lack the flag columns: they read as zeros.
  std::vector<uint8_t> zeros;
  const auto column = [&](const uint8_t* values) {
    if (values) return values;
    zeros.resize(batch.rows, 0);
    return static_cast<const uint8_t*>(zeros.data());
  };
  const uint8_t* ide = column(batch.ide);
  const uint8_t* edl = column(batch.edl);
  const uint8_t* brs = column(batch.brs);
  const uint8_t* dlc = column(batch.dlc);
  const uint8_t* dataLength = column(batch.dataLength);
  const uint8_t* errorType = column(batch.errorType);
  for (size_t row = 0; row < batch.rows; ++row) {
    if (batch.timeNs[row] == cMdfBatch_noTime) continue;
    addFrame(Frame{batch.timeNs[row], batch.kind[row], batch.busChannel[row], batch.id[row],
                   ide[row] != 0, edl[row] != 0, brs[row] != 0, static_cast<uint8_t>(dlc[row] & 15),
                   std::min<uint8_t>(dataLength[row], cBusStatistics_maxDataLength),
                   errorType[row] < cBusStatistics_errorTypes ? errorType[row] : uint8_t{0}});
  }
}

void cBusStatistics::add(const cMdfBatchView& batch, Part part) {
  if (!batch.timeNs || !batch.kind || !batch.busChannel || !batch.id) return;
  if (part & traffic) {
    m_framesWithoutTime += static_cast<uint64_t>(
        std::count(batch.timeNs, batch.timeNs + batch.rows, cMdfBatch_noTime));
    forEachFrame(batch, [this](const Frame& frame) { addTraffic(frame); });
  }
  if (part & identifiers) {
    forEachFrame(batch, [this](const Frame& frame) { addIdentifier(frame); });
  }
}

const cBusBitRates& cBusStatistics::ratesOf(uint8_t channel) const {
  if (m_options.channelRates.empty()) return m_options.rates;
  const auto found = m_options.channelRates.find(channel);
  return found == m_options.channelRates.end() ? m_options.rates : found->second;
}

void cBusStatistics::sizeBins(ChannelState& state) const {
  cBusChannelStatistics& row = state.row;
  row.bins.frames.resize(m_binCount, 0);
  row.bins.busySeconds.resize(m_binCount, 0.0);
  if (row.kind != cMdfRecord_type_CAN_ErrorFrame) return;
  for (std::vector<uint64_t>& bins : row.errorBins) bins.resize(m_binCount, 0);
}

cBusStatistics::ChannelState& cBusStatistics::channelState(uint8_t channel, uint8_t kind) {
  std::unique_ptr<ChannelState>& slot = m_channels[channel * kindSlots + kind % kindSlots];
  if (!slot) {
    slot = std::make_unique<ChannelState>();
    slot->row.channel = channel;
    slot->row.kind = kind;
    sizeBins(*slot);
    m_activeChannels.push_back(slot.get());
  }
  return *slot;
}

double cBusStatistics::secondsOf(ChannelState& state, const Frame& frame) {
  if (!state.seconds) {
    state.seconds = std::make_unique<std::array<double, (cBusStatistics_maxDataLength + 1) * 8>>();
    state.seconds->fill(-1.0);
  }
  double& seconds = (*state.seconds)[frame.dataLength * 8u + frame.extended * 4u + frame.fd * 2u +
                                     frame.bitRateSwitch];
  if (seconds < 0) {
    seconds = cBusFrameTime_seconds(frame.kind, frame.extended, frame.fd, frame.bitRateSwitch,
                                    frame.dataLength, &ratesOf(frame.channel));
  }
  return seconds;
}

void cBusStatistics::widenBins() {
  m_binWidthNs *= 2;
  m_lastBinStart = m_lastBinEnd = 0;
  m_binCount = (m_binCount + 1) / 2;
  for (ChannelState* state : m_activeChannels) {
    // The run's bin is of the old width.
    state->run.countInto(state->row);
    state->run = Run();
    halve(state->row.bins.frames);
    halve(state->row.bins.busySeconds);
    for (std::vector<uint64_t>& bins : state->row.errorBins) halve(bins);
  }
}

// Frames come in time order: most fall into the bin of the one before,
// found without a division.
inline size_t cBusStatistics::binOf(int64_t timeNs) {
  if (m_started) {
    const uint64_t offset =
        timeNs > m_originNs ? static_cast<uint64_t>(timeNs) - static_cast<uint64_t>(m_originNs) : 0;
    if (offset >= m_lastBinStart && offset < m_lastBinEnd) return m_lastBin;
  }
  return newBinOf(timeNs);
}

size_t cBusStatistics::newBinOf(int64_t timeNs) {
  if (!m_started) {
    m_started = true;
    m_originNs = timeNs;
  }
  // Unsigned: the span of two int64 times does not overflow it.
  const uint64_t offset =
      timeNs > m_originNs ? static_cast<uint64_t>(timeNs) - static_cast<uint64_t>(m_originNs) : 0;
  // The width stops doubling before it overflows; with a single bin the
  // last one then also holds what lies beyond it.
  while (offset / static_cast<uint64_t>(m_binWidthNs) >= m_options.maxBins &&
         m_binWidthNs <= INT64_MAX / 2) {
    widenBins();
  }
  const size_t bin = static_cast<size_t>(
      std::min<uint64_t>(offset / static_cast<uint64_t>(m_binWidthNs), m_options.maxBins - 1));
  if (bin >= m_binCount) {
    m_binCount = bin + 1;
    for (ChannelState* state : m_activeChannels) sizeBins(*state);
  }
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

cBusStatistics::IdentifierState& cBusStatistics::identifierState(const Frame& frame) {
  const uint64_t key = identifierKey(frame.channel, frame.kind, frame.extended, frame.id);
  if (frame.extended || frame.id >= 2048) return m_identifiers[key];
  std::unique_ptr<StandardIds>& ids =
      m_standardIds[frame.channel * kindSlots + frame.kind % kindSlots];
  if (!ids) {
    ids = std::make_unique<StandardIds>();
    ids->fill(nullptr);
  }
  IdentifierState*& slot = (*ids)[frame.id];
  if (!slot) slot = &m_identifiers[key];
  return *slot;
}

void cBusStatistics::addToBus(const Frame& frame) {
  std::unique_ptr<BusState>& slot = m_buses[frame.channel * 2 + isLin(frame.kind)];
  if (!slot) {
    slot = std::make_unique<BusState>();
    slot->lastNs = frame.timeNs;
    return;
  }
  BusState& bus = *slot;
  const int64_t previousNs = bus.lastNs;
  // Time order holds within a file; a stray earlier frame counts no gap.
  const int64_t gap = spanNs(previousNs, frame.timeNs);
  bus.lastNs = std::max(previousNs, frame.timeNs);
  bus.gaps.add(static_cast<double>(gap));
  if (gap <= m_options.gapThresholdNs) return;
  if (bus.candidates.size() < m_options.maxGaps) {
    bus.candidates.push_back(cBusGap{frame.channel, isLin(frame.kind), previousNs, frame.timeNs});
  } else if (static_cast<double>(gap) > m_options.gapBusyFactor * bus.gaps.median()) {
    // Judged by the median so far: the stored gaps wait for the final one.
    ++bus.notKept;
  }
}

void cBusStatistics::addTraffic(const Frame& frame) {
  const size_t bin = binOf(frame.timeNs);
  ChannelState& state = channelState(frame.channel, frame.kind);
  cBusChannelStatistics& channel = state.row;
  if (channel.frames == 0 && state.run.frames == 0) channel.firstNs = frame.timeNs;
  channel.lastNs = std::max(channel.lastNs, frame.timeNs);
  const uint32_t format = Run::formatOf(frame);
  Run& run = state.run;
  if (format != run.format || bin != run.bin) {
    run.countInto(channel);
    run.format = format;
    run.bin = bin;
    run.frames = 0;
    run.seconds = secondsOf(state, frame);
    run.dlc = frame.dlc;
    run.length = frame.dataLength;
    run.errorType = frame.errorType;
  }
  ++run.frames;

  addToBus(frame);
}

void cBusStatistics::addIdentifier(const Frame& frame) {
  // Error frames have no identifier.
  if (frame.kind == cMdfRecord_type_CAN_ErrorFrame) return;
  IdentifierState& identifier = identifierState(frame);
  cBusIdentifierStatistics& row = identifier.row;
  if (row.frames++ == 0) {
    row.channel = frame.channel;
    row.kind = frame.kind;
    row.extended = frame.extended;
    row.id = frame.id;
    row.firstNs = frame.timeNs;
  }
  row.lastNs = std::max(row.lastNs, frame.timeNs);
  if (isCan(frame.kind)) row.dlcsSeen |= uint16_t(1u << frame.dlc);
  row.lengthsSeen[frame.dataLength / 64] |= uint64_t{1} << (frame.dataLength % 64);
  identifier.gaps.add(frame.timeNs);
}

cBusStatisticsResult cBusStatistics::finish() const {
  cBusStatisticsResult result;
  for (const std::unique_ptr<ChannelState>& state : m_channels) {
    if (!state) continue;
    result.channels.push_back(state->row);
    state->run.countInto(result.channels.back());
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
    const double busy = m_options.gapBusyFactor * bus->gaps.median();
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
