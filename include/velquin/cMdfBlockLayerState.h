#ifndef VELQUIN_CMDFBLOCKLAYERSTATE_H
#define VELQUIN_CMDFBLOCKLAYERSTATE_H

/* What a layer above the block tree keeps per block (decoding keeps a channel
 * group's rules and a data group's record map), opaque to the tree: the block
 * owns it and releases it with itself. The layer makes it on first use, which
 * may be walks on several threads at once; the first state installed stays. */

#ifdef __cplusplus
#include <atomic>

struct cMdfBlockLayerState {
  virtual ~cMdfBlockLayerState() = default;
};

class cMdfBlockLayerSlot {
 public:
  cMdfBlockLayerSlot() noexcept = default;
  ~cMdfBlockLayerSlot() { delete state_.load(std::memory_order_acquire); }
  cMdfBlockLayerSlot(const cMdfBlockLayerSlot&) = delete;
  cMdfBlockLayerSlot& operator=(const cMdfBlockLayerSlot&) = delete;

  cMdfBlockLayerState* get() const noexcept { return state_.load(std::memory_order_acquire); }
  /* Installs the state unless one is there already; returns the one in place
   * (a state that came second is deleted). */
  cMdfBlockLayerState* install(cMdfBlockLayerState* state) const noexcept {
    cMdfBlockLayerState* expected = nullptr;
    if (state_.compare_exchange_strong(expected, state, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return state;
    }
    delete state;
    return expected;
  }

 private:
  mutable std::atomic<cMdfBlockLayerState*> state_{nullptr};
};

#endif /* __cplusplus */

#endif
