// The start of a session in the log: SUPPORT.txt, written once, and the
// session banner with the role, the Windows version and the process id.
#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>

#include "engine/common/win_handle.h"
#include "engine/log/kept_log.h"
#include "engine/log/log_files.h"
#include "engine/log/tunnel_log.h"

namespace TunnelLog {

const std::string& SupportText() {
  static const std::string text =
      "Morvane Windows support logs\r\n"
      "============================\r\n"
      "\r\n"
      "If Morvane has a problem (connect fail, disconnect, DNS, update),\r\n"
      "send these files from the logs folder to support:\r\n"
      "\r\n"
      "  1) logs\\tunnel.log      (current session / recent events)\r\n"
      "  2) logs\\tunnel.log.old  (previous rotated log, if present)\r\n"
      "\r\n"
      "Folder:\r\n"
      "  C:\\ProgramData\\Morvane\\logs\r\n"
      "\r\n"
      "In the app: Settings \xE2\x86\x92 Logs (opens the logs folder).\r\n"
      "Do not send VPN account passwords or full server configs.\r\n"
      "Also disconnect other VPNs before testing Morvane.\r\n";
  return text;
}

void StartSession(const std::string& role) {
  try {
    {
      std::unique_lock<std::timed_mutex> threads(Kept().mutex, std::defer_lock);
      (void)threads.try_lock_for(std::chrono::milliseconds(kLockWaitMs));
      MutexGuard lock;
      if (FolderReady() && GetFileAttributesW(kSupportFile) == INVALID_FILE_ATTRIBUTES) {
        // CREATE_NEW: an entry that exists under the name (a planted link
        // among them) is never opened or overwritten.
        HANDLE raw = CreateFileW(kSupportFile, GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw != INVALID_HANDLE_VALUE) {
          morvane::UniqueHandle h(raw);
          const std::string& text = SupportText();
          DWORD written = 0;
          WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        }
      }
    }
    Write("=== session banner role=" + role + " os=" + GetWindowsVersionString() +
          " pid=" + std::to_string(GetCurrentProcessId()) + " ===");
    Write("Support: if something fails, send C:\\ProgramData\\Morvane\\logs\\tunnel.log to "
          "Morvane support (see C:\\ProgramData\\Morvane\\SUPPORT.txt)");
  } catch (...) {
  }
}

}  // namespace TunnelLog

std::string WindowsVersionFrom(RtlGetVersionFn rtlGetVersion) {
  if (!rtlGetVersion) return "Windows(unknown)";
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (rtlGetVersion(&info) != 0) return "Windows(unknown)";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." +
         std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
}

std::string GetWindowsVersionString() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return "Windows(unknown)";
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  return WindowsVersionFrom(fn);
}
