#include "engine/log/log_counters.h"

#include "engine/log/tunnel_log.h"

namespace TunnelLog {

LockCounters LockCountersForTesting() {
  LockCounters c;
  c.mutexWaits = g_counters.mutexWaits;
  c.mutexTimeouts = g_counters.mutexTimeouts;
  c.rangeWaits = g_counters.rangeWaits;
  c.rangeTimeouts = g_counters.rangeTimeouts;
  c.rotationTries = g_counters.rotationTries;
  c.rotationsDone = g_counters.rotationsDone;
  return c;
}

}  // namespace TunnelLog
