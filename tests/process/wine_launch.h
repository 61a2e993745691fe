// Wine under a heavy load now and then fails a process creation with 1359
// (ERROR_INTERNAL_ERROR), which Windows does not do: the process tests make
// such a creation again, a few times, and judge only what the launcher did
// once a creation went through. Every other failure is the launcher's own.
#pragma once

#include <windows.h>

#include "engine/process/child_launch.h"

namespace morvane::test {

inline bool IsWineCreationHiccup(DWORD error) { return error == ERROR_INTERNAL_ERROR; }

inline ChildLaunchResult LaunchChild(const ChildLaunchOptions& options, ChildProcess& record) {
  ChildLaunchResult r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) Sleep(100);
    r = LaunchChildWithPipes(options, record);
    if (r.started || !IsWineCreationHiccup(r.error)) break;
  }
  return r;
}

inline BOOL CreateProcessUnderWine(LPWSTR commandLine, BOOL inherit, DWORD flags, LPVOID environment,
                                   STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
  for (int attempt = 0;; ++attempt) {
    if (CreateProcessW(nullptr, commandLine, nullptr, nullptr, inherit, flags, environment, nullptr, si, pi))
      return TRUE;
    if (!IsWineCreationHiccup(GetLastError()) || attempt >= 4) return FALSE;
    Sleep(100);
  }
}

}  // namespace morvane::test
