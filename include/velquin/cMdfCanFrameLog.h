#ifndef VELQUIN_CMDFCANFRAMELOG_H
#define VELQUIN_CMDFCANFRAMELOG_H

// The CAN data frames of a file for get_signals, collected data group after
// data group into one log: per frame its time, the number of its key (bus
// channel, extended flag, identifier) and its payload. A group of plain
// frames is decoded straight into the log (cMdfCanFrameColumns), any other
// is walked message by message. Each group's frames form one run; the runs
// together give the time order of all frames (timeRanks).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velquin/cGrowingBuffer.h"
#include "velquin/cMdfBlock_DG.h"

// Dense numbers 0, 1, ... for frame keys, in the order they first appear.
// Open addressing: a log holds few distinct keys and looks one up per frame.
class KeyNumbers {
 public:
  uint32_t numberOf(uint64_t key) {
    if (2 * (m_keys.size() + 1) > m_slots.size()) grow();
    const size_t last = m_slots.size() - 1;
    for (size_t at = slotOf(key);; at = (at + 1) & last) {
      Slot& slot = m_slots[at];
      if (slot.number == kFree) {
        slot = {key, static_cast<uint32_t>(m_keys.size())};
        m_keys.push_back(key);
        return slot.number;
      }
      if (slot.key == key) return slot.number;
    }
  }
  const std::vector<uint64_t>& keys() const { return m_keys; }

 private:
  struct Slot {
    uint64_t key;
    uint32_t number;
  };
  static constexpr uint32_t kFree = UINT32_MAX;

  // Fibonacci hashing: the top bits of the key times 2**64 / golden ratio.
  size_t slotOf(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - m_bits));
  }
  void grow();

  unsigned m_bits = 3;
  std::vector<Slot> m_slots;
  std::vector<uint64_t> m_keys;
};

// What a key's frames came to: how many, and whether their times never went
// back (as numpy compares: a NaN breaks the order too).
struct KeyTally {
  uint64_t count = 0;
  double lastSeconds = 0;
  bool inOrder = true;
};

struct CanFrameLog {
  struct Row {
    double seconds;
    uint32_t keyNumber;
    uint8_t length;
  };
  GrowingBuffer<Row> rows;
  GrowingBuffer<uint8_t> payloads;  // back to back
  size_t longest = 0;
  KeyNumbers numbers;
  std::vector<KeyTally> tallies;
  std::vector<size_t> runStarts;  // the first row of each data group's frames
  bool inOrder = true;            // times never went back from row to row

  // A frame whose payload is already in place at the end of `payloads`.
  void added(double seconds, uint8_t busChannel, uint32_t id, bool ide, size_t length);
};

// Collects the CAN data frames (no remote frames) of the groups in their
// order; false when memory ran out. Core work only: runs without the
// interpreter lock when the file allows.
bool collectCanFrames(const std::vector<cMdfBlock_DG_t*>& groups, CanFrameLog& log);

// Each row's place in the time order of all frames: equal times (and NaN,
// last) in data-group order, then record order, as the message merge and a
// stable numpy argsort give them. Empty when that is the log's own order,
// as in most files.
std::vector<uint64_t> timeRanks(const CanFrameLog& log);

#endif
