#include "engine/log/log_rotation.h"

#include <string>

#include "engine/common/win_handle.h"
#include "engine/log/log_files.h"
#include "engine/log/tunnel_log.h"

namespace TunnelLog {

bool RotationDue() { return GetTickCount64() >= g_rotate_retry_at.load(); }

void RemoveOldLog() {
  morvane::UniqueHandle old = OpenForRename(kOldLogFile);
  if (!old) return;
  std::wstring doomed = std::wstring(kOldLogFile) + L"." + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(GetTickCount64()) + L".deleted";
  RenameByHandle(old.get(), doomed);
  FILE_DISPOSITION_INFO remove{TRUE};
  SetFileInformationByHandle(old.get(), FileDispositionInfo, &remove, sizeof(remove));
}

bool Rotate() {
  morvane::UniqueHandle current = OpenForRename(kLogFile);
  if (!current || !IsPlain(current.get(), false) || FileSize(current.get()) <= kRotateAbove)
    return false;
  RemoveOldLog();
  return RenameByHandle(current.get(), kOldLogFile);
}

void EndRotationRetryWaitForTesting() { g_rotate_retry_at = 0; }

}  // namespace TunnelLog
