#include "velquin/cMdfMessageMerge.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "decode/groupTimeOrder.h"
#include "decode/timeMerge.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBusMsgContainer.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"

namespace {

// Below 2**52, adding and taking away 2**52 rounds to the nearest whole
// number, ties to even, as the DataFrames' times round.
double nearestWhole(double value) {
  if (!(std::fabs(value) < 0x1p52)) return value;
  const double shift = std::copysign(0x1p52, value);
  return (value + shift) - shift;
}

// A filter as the walks test it: a message's time place, channel and id.
class MessageFilter {
 public:
  explicit MessageFilter(const cMdfMessageFilter& filter)
      : m_hasStart(filter.hasStart),
        m_hasEnd(filter.hasEnd),
        m_startNs(filter.startNs),
        m_endNs(filter.endNs),
        m_everyChannel(filter.channels == nullptr),
        m_everyId(filter.idRanges == nullptr) {
    for (size_t at = 0; at < filter.channelCount && filter.channels; ++at) {
      m_channels.set(filter.channels[at]);
    }
    for (size_t at = 0; at < filter.idRangeCount && filter.idRanges; ++at) {
      const uint32_t first = filter.idRanges[2 * at], last = filter.idRanges[2 * at + 1];
      if (first <= last) m_ids.emplace_back(first, last);
    }
    std::sort(m_ids.begin(), m_ids.end());
  }

  bool timeBounded() const { return m_hasStart || m_hasEnd; }
  bool hasStart() const { return m_hasStart; }

  // Where a time stamp lies: before the range, inside it, at or after its
  // end; a time stamp that is no number lies in no range (outside).
  enum class Place { before, inside, after, outside };
  Place placeOf(double seconds) const {
    if (!timeBounded()) return Place::inside;
    int64_t offset;
    if (!cMdfMessageFilter_offsetNs(seconds, &offset)) return Place::outside;
    if (m_hasStart && offset < m_startNs) return Place::before;
    if (m_hasEnd && offset >= m_endNs) return Place::after;
    return Place::inside;
  }
  bool beforeStart(double seconds) const { return placeOf(seconds) == Place::before; }

  // Channel and identifier (a message of a selected kind).
  bool keepsSource(cMdfRecord_type type, const cBusMsg_s& message) const {
    if (m_everyChannel && m_everyId) return true;
    uint8_t channel;
    uint32_t id;
    switch (type) {
      case cMdfRecord_type_CAN_ErrorFrame:
        channel = message.canError.busChannel;
        id = message.canError.id;
        break;
      case cMdfRecord_type_LIN_Frame:
        channel = message.lin.busChannel;
        id = message.lin.id;
        break;
      default:
        channel = message.can.busChannel;
        id = message.can.id;
        break;
    }
    return (m_everyChannel || m_channels.test(channel)) && (m_everyId || keepsId(id));
  }

 private:
  bool keepsId(uint32_t id) const {
    // The first range whose first id lies beyond: the one before may hold it.
    const auto after =
        std::upper_bound(m_ids.begin(), m_ids.end(), id,
                         [](uint32_t value, const std::pair<uint32_t, uint32_t>& range) {
                           return value < range.first;
                         });
    return after != m_ids.begin() && id <= std::prev(after)->second;
  }

  bool m_hasStart, m_hasEnd;
  int64_t m_startNs, m_endNs;
  bool m_everyChannel, m_everyId;
  std::bitset<256> m_channels;
  std::vector<std::pair<uint32_t, uint32_t>> m_ids;  // sorted by their first id
};

// One data group's selected messages, in record order or through an index
// sorted by time.
class GroupWalk {
 public:
  GroupWalk(cMdfBlock_DG_t* group, uint32_t kinds, size_t rank) : m_kinds(kinds), m_rank(rank) {
    if (!cMdfBusMsgContainer_init(&m_container, group)) throw std::bad_alloc();
  }
  ~GroupWalk() { cMdfBusMsgContainer_drop(&m_container); }
  GroupWalk(const GroupWalk&) = delete;
  GroupWalk& operator=(const GroupWalk&) = delete;

  // Reads the group once for its index when it must be sorted. Whether it
  // must is found from the time stamp fields where the layout allows, and
  // by decoding every record otherwise (or when they decrease, since only
  // the selected messages count). A time-bounded filter then finds where
  // the group's messages in the range begin and end.
  void prepare(cMdfMessageMerge_order order, const MessageFilter* filter) {
    m_filter = filter;
    const bool interleaved = velquin::decode::interleavesChannelGroups(*m_container.group);
    bool inOrder = false;
    if (!interleaved && (order == cMdfMessageMerge_sortOutOfOrder ||
                         (filter != nullptr && filter->timeBounded()))) {
      inOrder = timeStampsInOrder();
    }
    if (interleaved || (order == cMdfMessageMerge_sortOutOfOrder && !inOrder && decreases())) {
      buildIndex();
    }
    if (filter == nullptr || !filter->timeBounded()) return;
    if (m_indexed) {
      if (filter->hasStart()) {
        const auto first = std::partition_point(
            m_index.begin(), m_index.end(),
            [filter](const IndexEntry& entry) { return filter->beforeStart(entry.time); });
        m_next = static_cast<size_t>(first - m_index.begin());
      }
      m_stopsAtEnd = true;
    } else if (inOrder) {
      if (filter->hasStart()) m_firstRecord = firstRecordFrom(*filter);
      m_stopsAtEnd = true;
    }
  }

  // Moves to the next selected message the filter keeps; false at the end.
  bool advance() {
    while (step()) {
      if (!selected(m_step.type)) continue;
      if (m_filter == nullptr) return true;
      const MessageFilter::Place place = m_filter->placeOf(time());
      // In time order, the first message at or past the end ends the walk
      // (a time stamp that is no number may still come before later ones).
      if (place == MessageFilter::Place::after && m_stopsAtEnd) break;
      if (place == MessageFilter::Place::inside && m_filter->keepsSource(m_step.type, *message())) {
        return true;
      }
    }
    m_step.message = nullptr;
    return false;
  }

  // The time the merge orders the head by. In record order a NaN stays in
  // place, right behind the message before it: ordered last, it would hold
  // the group's later messages back behind every other group's.
  double mergeTime() const {
    const double head = time();
    return std::isnan(head) && !m_indexed ? m_lastTime : head;
  }
  double key() const { return mergeTime(); }
  // Called as the head is handed out.
  void handOut() {
    if (!std::isnan(time())) m_lastTime = time();
  }

  const cBusMsg_s* message() const { return m_step.message; }
  cMdfRecord_type type() const { return m_step.type; }
  double time() const { return m_step.message->can.timestamp; }
  size_t rank() const { return m_rank; }

 private:
  struct IndexEntry {
    double time;
    uint64_t position;
    uint64_t recordIndex;  // what a virtual channel of the record reads
  };

  bool selected(int type) const { return type >= 0 && type < 32 && (m_kinds >> type & 1u); }

  // The next record's step, of any kind; false at the end.
  bool step() {
    if (m_indexed) return stepIndexed();
    if (!m_started) {
      m_started = true;
      if (m_firstRecord == 0) {
        m_step = cMdfBusMsgContainer_begin(&m_container);
        return m_step.message != nullptr;
      }
      seekRecord(m_firstRecord);
    }
    cMdfBusMsgContainer_next(&m_step);
    return m_step.message != nullptr;
  }

  // For a group of fixed-length records in time order (see
  // scanTimeOrder): the container set to read record `index` next.
  void seekRecord(uint64_t index) {
    cMdfBlock_DG_seek(&m_container.state, index * recordLength(), index);
    m_step = cMdfBusMsgContainer_iter{nullptr, cMdfRecord_type_Invalid, &m_container};
  }

  uint64_t recordLength() const {
    const cMdfRecordMap& map = cMdfBlock_DG_recordMap(m_container.group);
    const int32_t length = map.empty() ? 0 : map.begin()->second.recordLength;
    return length > 0 ? static_cast<uint64_t>(length) : 1;
  }

  // The first record at or after `from` (and before `to`) whose message has
  // a time stamp that is a number: its index and time; false when none.
  bool timedRecordFrom(uint64_t from, uint64_t to, uint64_t* index, double* time) {
    seekRecord(from);
    for (uint64_t at = from; at < to; ++at) {
      cMdfBusMsgContainer_next(&m_step);
      if (m_step.message == nullptr) return false;
      if (m_step.type != cMdfRecord_type_Invalid && !std::isnan(m_step.message->can.timestamp)) {
        *index = at;
        *time = m_step.message->can.timestamp;
        return true;
      }
    }
    return false;
  }

  // The least record index before which every message with a time stamp
  // lies before the filter's start, by a binary search over the records:
  // their time stamps do not decrease, those that are no number passed over.
  uint64_t firstRecordFrom(const MessageFilter& filter) {
    const cMdfOwnedStream records(cMdfRecordBytes_open(m_container.group->data.get()));
    const int64_t size = records ? cIO_seek(records.get(), 0, cIO_seekDirection_end) : 0;
    uint64_t low = 0, high = size > 0 ? static_cast<uint64_t>(size) / recordLength() : 0;
    while (low < high) {
      const uint64_t middle = low + (high - low) / 2;
      uint64_t found;
      double time;
      if (timedRecordFrom(middle, high, &found, &time) && filter.beforeStart(time)) {
        low = found + 1;
      } else {
        high = middle;
      }
    }
    m_step = cMdfBusMsgContainer_iter{nullptr, cMdfRecord_type_Invalid, nullptr};
    return low;
  }

  // Calls visit(entry) for every selected message in record order.
  template <class Visit>
  void walk(Visit&& visit) {
    uint64_t position = 0;
    for (cMdfBusMsgContainer_iter step = cMdfBusMsgContainer_begin(&m_container); step.message;
         cMdfBusMsgContainer_next(&step)) {
      const IndexEntry entry{step.message->can.timestamp, position,
                             m_container.state.input.recordIndex};
      if (selected(step.type) && !visit(entry)) return;
      position = m_container.state.position;
    }
  }

  // The scan reads through a record stream of its own, so that the bytes
  // the walk's stream lends stay as they are.
  bool timeStampsInOrder() {
    const cMdfOwnedStream records(cMdfRecordBytes_open(m_container.group->data.get()));
    return velquin::decode::scanTimeOrder(*m_container.group, records.get()) ==
           velquin::decode::TimeOrder::nondecreasing;
  }

  bool decreases() {
    bool inOrder = true;
    double last = -INFINITY;
    walk([&](const IndexEntry& entry) {
      return inOrder = velquin::decode::keepsTimeOrder(entry.time, &last);
    });
    return !inOrder;
  }

  void buildIndex() {
    walk([&](const IndexEntry& entry) {
      m_index.push_back(entry);
      return true;
    });
    velquin::decode::sortByTime(m_index.begin(), m_index.end(),
                                [](const IndexEntry& entry) { return entry.time; });
    m_indexed = true;
  }

  // The record at each position decoded again, as the index found it: it
  // gives the message the index was made from. Past a time-bounded filter's
  // end (or at the time stamps that are no number, which sort last) there
  // is nothing more to keep; a time too far from the start for any bound
  // may also lie in front of it, and is passed over.
  bool stepIndexed() {
    m_step = cMdfBusMsgContainer_iter{nullptr, cMdfRecord_type_Invalid, nullptr};
    if (m_next >= m_index.size()) return false;
    const IndexEntry& entry = m_index[m_next++];
    if (m_stopsAtEnd &&
        (std::isnan(entry.time) || m_filter->placeOf(entry.time) == MessageFilter::Place::after)) {
      m_next = m_index.size();
      return false;
    }
    cMdfBlock_DG_seek(&m_container.state, entry.position, entry.recordIndex);
    m_step.container = &m_container;
    cMdfBusMsgContainer_next(&m_step);
    if (m_step.message != nullptr) return true;
    // The record gives no message now: passed over, as an unselected one.
    m_step = cMdfBusMsgContainer_iter{&m_container.message, cMdfRecord_type_Invalid, nullptr};
    return true;
  }

  cMdfBusMsgContainer m_container{};
  cMdfBusMsgContainer_iter m_step{nullptr, cMdfRecord_type_Invalid, nullptr};
  uint32_t m_kinds;
  size_t m_rank;  // the group's place in the file: ties go to the earlier group
  const MessageFilter* m_filter = nullptr;
  uint64_t m_firstRecord = 0;  // where a walk in record order begins
  bool m_stopsAtEnd = false;   // in time order: the filter's end ends the walk
  bool m_started = false;
  bool m_indexed = false;
  std::vector<IndexEntry> m_index;
  size_t m_next = 0;
  double m_lastTime = -INFINITY;  // of the last message handed out that had a number
};

}  // namespace

struct cMdfMessageMerge {
  cMdfMessageMerge_order order;
  std::unique_ptr<MessageFilter> filter;
  std::vector<std::unique_ptr<GroupWalk>> walks;
  velquin::decode::TimeMerge<GroupWalk> heads;
  GroupWalk* current = nullptr;  // handed out last, on top; advanced by the next call
  bool started = false;

  void start() {
    started = true;
    heads.reserve(walks.size());
    for (const auto& walk : walks) {
      walk->prepare(order, filter.get());
      if (walk->advance()) heads.push(walk.get());
    }
  }
};

extern "C" {

cMdfMessageMerge* cMdfMessageMerge_ctor(cMdf* file, uint32_t kinds, cMdfMessageMerge_order order) {
  if (file == nullptr) return nullptr;
  // A record that gave no message leaves the message of an earlier one
  // behind: it is never yielded, whatever bits the caller sets.
  kinds &= ~(uint32_t{1} << cMdfRecord_type_Invalid);
  try {
    auto merge = std::make_unique<cMdfMessageMerge>();
    merge->order = order;
    if (const cdeq_cMdfBlockP* groups = cMdf_getDataGroups(file)) {
      for (const cMdfBlockRef& block : *groups) {
        cMdfBlock_DG_t* group = cMdfBlock_t_to_cMdfBlock_DG_t_mut(block.get());
        if (group == nullptr || !cMdfBlock_DG_holdsRecordTypes(group, kinds)) continue;
        merge->walks.push_back(std::make_unique<GroupWalk>(group, kinds, merge->walks.size()));
      }
    }
    return merge.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void cMdfMessageMerge_dtor(cMdfMessageMerge* merge) { delete merge; }

bool cMdfMessageFilter_offsetNs(double seconds, int64_t* offsetNs) {
  const double whole = nearestWhole(seconds * 1e9);
  if (!(std::fabs(whole) <= 9e18)) return false;  // also NaN
  *offsetNs = static_cast<int64_t>(whole);
  return true;
}

bool cMdfMessageMerge_setFilter(cMdfMessageMerge* merge, const cMdfMessageFilter* filter) {
  if (merge == nullptr || filter == nullptr || merge->started) return false;
  try {
    merge->filter = std::make_unique<MessageFilter>(*filter);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

const cBusMsg_s* cMdfMessageMerge_next(cMdfMessageMerge* merge, cMdfRecord_type* type) {
  if (merge == nullptr) return nullptr;
  try {
    if (!merge->started) {
      merge->start();
    } else if (merge->current != nullptr) {
      if (merge->current->advance()) {
        merge->heads.topMoved();
      } else {
        merge->heads.popTop();
      }
    }
    merge->current = merge->heads.top();
  } catch (const std::bad_alloc&) {
    merge->current = nullptr;
    merge->heads.clear();
  }
  if (merge->current == nullptr) return nullptr;
  merge->current->handOut();
  if (type != nullptr) *type = merge->current->type();
  return merge->current->message();
}

}  // extern "C"
