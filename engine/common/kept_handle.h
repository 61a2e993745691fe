// A handle opened on first use and kept for the life of the process.
#pragma once

#include <atomic>

namespace morvane {

// Returns the handle held in `slot`, opening it with `open` when there is none
// yet. A failed open leaves the slot empty (the next call tries again); when two
// threads open at once, the loser closes its own handle with `close`.
template <typename H, typename Open, typename Close>
H KeepFirstHandle(std::atomic<H>& slot, Open open, Close close) {
  H h = slot.load();
  if (h) return h;
  H fresh = open();
  if (!fresh) return nullptr;
  H expected = nullptr;
  if (slot.compare_exchange_strong(expected, fresh)) return fresh;
  close(fresh);
  return expected;
}

}  // namespace morvane
