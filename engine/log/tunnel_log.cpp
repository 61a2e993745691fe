// Interim writer: serialised append of time-stamped lines. The full log
// (rotation, DACLs, banner, SUPPORT.txt) replaces this.
#include "engine/log/tunnel_log.h"

#include <windows.h>

#include <ctime>
#include <fstream>

namespace TunnelLog {

void Write(const std::string& line) {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\Morvane_TunnelLog");
  if (m) WaitForSingleObject(m, INFINITE);
  CreateDirectoryW(L"C:\\ProgramData\\Morvane", nullptr);
  CreateDirectoryW(L"C:\\ProgramData\\Morvane\\logs", nullptr);
  {
    std::ofstream out(L"C:\\ProgramData\\Morvane\\logs\\tunnel.log", std::ios::out | std::ios::app);
    if (out) {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      localtime_s(&tm, &t);
      char stamp[32];
      std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
      out << stamp << ' ' << line << std::endl;
    }
  }
  if (m) {
    ReleaseMutex(m);
    CloseHandle(m);
  }
}

void StartSession(const std::string& role) { Write("=== session banner role=" + role + " ==="); }

void ApplyAcls() {}

}  // namespace TunnelLog

std::string GetWindowsVersionString() { return "Windows(unknown)"; }
