#include "service/reject_throttle.h"

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/log/tunnel_log.h"

namespace {

std::mutex g_reject_mutex;
uint32_t g_reject_window_start = 0;
int32_t g_reject_count = 0;

}  // namespace

uint32_t CountRejection(uint32_t* windowStart, int32_t* count, uint32_t now) {
  int32_t n = 1;
  // Unsigned difference: right across the wrap of the tick count.
  if (*windowStart != 0 && static_cast<uint32_t>(now - *windowStart) <= kRejectWindowMs) {
    n = *count < INT32_MAX ? *count + 1 : *count;
  } else {
    *windowStart = now;
  }
  *count = n;
  if (n <= 6) return 0;
  const int64_t delay = 40 * static_cast<int64_t>(n) - 240;
  return delay > kRejectMaxDelayMs ? kRejectMaxDelayMs : static_cast<uint32_t>(delay);
}

void ApplyRejectThrottle() {
  const uint32_t now = GetTickCount();
  uint32_t delay = 0;
  int32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(g_reject_mutex);
    delay = CountRejection(&g_reject_window_start, &g_reject_count, now);
    count = g_reject_count;
  }
  if (delay == 0) return;
  TunnelLog::Write("IPC reject: pipe paused " + std::to_string(delay) + "ms after refusal " +
                   std::to_string(count) + " within " + std::to_string(kRejectWindowMs) + "ms");
  Sleep(delay);
}
