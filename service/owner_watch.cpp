#include "service/owner_watch.h"

#include "engine/log/tunnel_log.h"
#include "engine/vpn/vpn_controller.h"
#include "service/caller_check.h"

std::mutex g_owner_mutex;
HANDLE g_owner_process = nullptr;
uint64_t g_owner_generation = 0;

namespace {

void DropOwnerLocked() {
  if (g_owner_process) {
    CloseHandle(g_owner_process);
    g_owner_process = nullptr;
  }
}

}  // namespace

void RegisterOwner(HANDLE caller) {
  std::lock_guard<std::mutex> lock(g_owner_mutex);
  DropOwnerLocked();
  if (!caller) return;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), caller, GetCurrentProcess(), &copy, kCallerProcessAccess,
                       FALSE, 0)) {
    TunnelLog::Write("IPC owner: DuplicateHandle failed");
    return;
  }
  g_owner_process = copy;
  ++g_owner_generation;
}

void ClearOwner() {
  std::lock_guard<std::mutex> lock(g_owner_mutex);
  DropOwnerLocked();
}

void WatchOwnerProcess(const std::atomic<bool>* stop) {
  while (!(stop && stop->load())) {
    Sleep(1000);
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(g_owner_mutex);
      if (!g_owner_process || WaitForSingleObject(g_owner_process, 0) != WAIT_OBJECT_0) continue;
      seen = g_owner_generation;
      DropOwnerLocked();
    }
    {
      std::lock_guard<std::mutex> lock(g_owner_mutex);
      if (g_owner_generation != seen) continue;
    }
    VpnController& controller = VpnController::Instance();
    if (controller.running_.load()) {
      TunnelLog::Write("UI process exited while tunnel up — stopping orphaned tunnel");
      controller.Stop();
    }
  }
}

void OwnerWatchThreadProc(const std::atomic<bool>* stop) {
  try {
    WatchOwnerProcess(stop);
  } catch (...) {
  }
}
