#include "velquin/cMdfMessageMerge.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "decode/groupTimeOrder.h"
#include "velquin/cMdfBlock_DG.h"
#include "velquin/cMdfBusMsgContainer.h"
#include "velquin/cMdfRecordAccess.h"
#include "velquin/cMdfRecordBytes.h"

namespace {

constexpr auto earlier = cMdfMessageMerge_earlier;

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
  // the selected messages count).
  void prepare(cMdfMessageMerge_order order) {
    const bool interleaved = cMdfBlock_DG_recordMap(m_container.group).size() > 1;
    if (interleaved ||
        (order == cMdfMessageMerge_sortOutOfOrder && !timeStampsInOrder() && decreases())) {
      buildIndex();
    }
  }

  // Moves to the next selected message; false at the end.
  bool advance() {
    if (m_indexed) return advanceIndexed();
    if (!m_started) {
      m_started = true;
      m_step = cMdfBusMsgContainer_begin(&m_container);
    } else {
      cMdfBusMsgContainer_next(&m_step);
    }
    while (m_step.message && !selected(m_step.type)) cMdfBusMsgContainer_next(&m_step);
    return m_step.message != nullptr;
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
    bool decreasing = false;
    double previous = -INFINITY;
    walk([&](const IndexEntry& entry) {
      if (entry.time < previous) decreasing = true;
      if (!std::isnan(entry.time)) previous = entry.time;
      return !decreasing;
    });
    return decreasing;
  }

  void buildIndex() {
    walk([&](const IndexEntry& entry) {
      m_index.push_back(entry);
      return true;
    });
    std::stable_sort(
        m_index.begin(), m_index.end(),
        [](const IndexEntry& lhs, const IndexEntry& rhs) { return earlier(lhs.time, rhs.time); });
    m_indexed = true;
  }

  // The record at each position decoded again, as the index found it: it
  // gives the message the index was made from.
  bool advanceIndexed() {
    m_step = cMdfBusMsgContainer_iter{nullptr, cMdfRecord_type_Invalid, nullptr};
    while (m_next < m_index.size()) {
      const IndexEntry& entry = m_index[m_next++];
      cMdfBlock_DG_seek(&m_container.state, entry.position, entry.recordIndex);
      m_step.container = &m_container;
      cMdfBusMsgContainer_next(&m_step);
      if (m_step.message && selected(m_step.type)) return true;
    }
    m_step.message = nullptr;
    return false;
  }

  cMdfBusMsgContainer m_container{};
  cMdfBusMsgContainer_iter m_step{nullptr, cMdfRecord_type_Invalid, nullptr};
  uint32_t m_kinds;
  size_t m_rank;  // the group's place in the file: ties go to the earlier group
  bool m_started = false;
  bool m_indexed = false;
  std::vector<IndexEntry> m_index;
  size_t m_next = 0;
};

// Heap order: the walk whose head comes first is on top.
bool comesLater(const GroupWalk* lhs, const GroupWalk* rhs) {
  if (earlier(rhs->time(), lhs->time())) return true;
  if (earlier(lhs->time(), rhs->time())) return false;
  return lhs->rank() > rhs->rank();
}

}  // namespace

struct cMdfMessageMerge {
  cMdfMessageMerge_order order;
  std::vector<std::unique_ptr<GroupWalk>> walks;
  std::vector<GroupWalk*> heap;
  GroupWalk* current = nullptr;  // handed out last; advanced by the next call
  bool started = false;

  void start() {
    started = true;
    for (const auto& walk : walks) {
      walk->prepare(order);
      if (walk->advance()) heap.push_back(walk.get());
    }
    std::make_heap(heap.begin(), heap.end(), comesLater);
  }

  GroupWalk* pop() {
    if (heap.empty()) return nullptr;
    std::pop_heap(heap.begin(), heap.end(), comesLater);
    GroupWalk* walk = heap.back();
    heap.pop_back();
    return walk;
  }

  void push(GroupWalk* walk) {
    heap.push_back(walk);
    std::push_heap(heap.begin(), heap.end(), comesLater);
  }
};

extern "C" {

cMdfMessageMerge* cMdfMessageMerge_ctor(cMdf* file, uint32_t kinds, cMdfMessageMerge_order order) {
  if (file == nullptr) return nullptr;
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
    merge->heap.reserve(merge->walks.size());
    return merge.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void cMdfMessageMerge_dtor(cMdfMessageMerge* merge) { delete merge; }

const cBusMsg_s* cMdfMessageMerge_next(cMdfMessageMerge* merge, cMdfRecord_type* type) {
  if (merge == nullptr) return nullptr;
  try {
    if (!merge->started) {
      merge->start();
    } else if (merge->current != nullptr && merge->current->advance()) {
      merge->push(merge->current);
    }
    merge->current = merge->pop();
  } catch (const std::bad_alloc&) {
    merge->current = nullptr;
    merge->heap.clear();
  }
  if (merge->current == nullptr) return nullptr;
  if (type != nullptr) *type = merge->current->type();
  return merge->current->message();
}

}  // extern "C"
