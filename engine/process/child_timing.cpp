#include "engine/process/child_timing.h"

#include <atomic>

namespace {

std::atomic<ChildCallObserver> g_observer{nullptr};

}  // namespace

void SetChildCallObserverForTesting(ChildCallObserver observer) { g_observer = observer; }

ChildCallTimer::ChildCallTimer(ChildCallKind kind) : observer_(g_observer.load()), kind_(kind) {
  if (observer_) begin_ = std::chrono::steady_clock::now();
}

ChildCallTimer::~ChildCallTimer() {
  if (observer_) observer_(kind_, begin_, std::chrono::steady_clock::now());
}
