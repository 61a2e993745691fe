#include "engine/records/process_identity.h"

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

bool ParseRecordNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

}  // namespace morvane
