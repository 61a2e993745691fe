// What the lines of this process met, counted for tests (LockCountersForTesting).
// For engine/log only.
#pragma once

#include <atomic>

namespace TunnelLog {

struct AtomicCounters {
  std::atomic<unsigned long> mutexWaits{0}, mutexTimeouts{0}, rangeWaits{0}, rangeTimeouts{0},
      rotationTries{0}, rotationsDone{0};
};
inline AtomicCounters g_counters;

}  // namespace TunnelLog
