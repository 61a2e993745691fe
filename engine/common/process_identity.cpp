#include "engine/common/process_identity.h"

#include "engine/common/win_handle.h"

namespace morvane {

namespace {

uint64_t FileTimeValue(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

uint64_t CurrentProcessStartTime() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return FileTimeValue(created);
}

bool ProcessAlive(DWORD pid, uint64_t started) {
  if (pid == 0) return false;
  UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return false;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  return GetProcessTimes(h.get(), &created, &exited, &kernel, &user) && FileTimeValue(created) == started &&
         GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

}  // namespace morvane
