#include "engine/log/range_lock.h"

#include <atomic>

#include "engine/log/log_counters.h"
#include "engine/log/tunnel_log.h"

namespace TunnelLog {

namespace {

// Set when a wait for the range lock ran out; cleared when it is got again.
std::atomic<bool> g_range_contested{false};

}  // namespace

RangeLock::RangeLock(HANDLE h) : h_(h) {
  region_.Offset = 0xFFFFFFFEu;
  region_.OffsetHigh = 0x7FFFFFFFu;
  const DWORD wait = g_range_contested ? 0 : kLockWaitMs;
  if (wait) ++g_counters.rangeWaits;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &region_)) {
      held_ = true;
      g_range_contested = false;
      return;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) return;  // no lock to be had
    if (GetTickCount64() - start >= wait) {
      if (wait) ++g_counters.rangeTimeouts;
      g_range_contested = true;
      return;
    }
    Sleep(1);
  }
}

bool WriteWhole(HANDLE h, const std::string& bytes) {
  RangeLock lock(h);
  DWORD written = 0;
  return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

}  // namespace TunnelLog
