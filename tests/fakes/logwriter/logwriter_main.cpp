// logwriter log COUNT TAG          COUNT lines "logwriter TAG <i> <filler>" through the shared log
// logwriter append PATH COUNT TAG  the same lines appended to PATH without the log's mutex
// logwriter hold HELD RELEASE      takes the log's mutex, sets the named event HELD, and lets
//                                  go when the named event RELEASE is set (or after 60 s)
#include <windows.h>

#include <cstdlib>
#include <string>

#include "engine/log/tunnel_log.h"

std::string LogwriterLine(const std::string& tag, int i) {
  // Long enough that a torn write would show inside the line.
  return "logwriter " + tag + " " + std::to_string(i) + " " + std::string(200, 'a' + (i % 26)) +
         " end";
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "log" && argc == 4) {
    int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) TunnelLog::Write(LogwriterLine(argv[3], i));
    return 0;
  }
  if (mode == "append" && argc == 5) {
    std::string path = argv[2];
    std::wstring wpath(path.begin(), path.end());
    int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i)
      if (!TunnelLog::AppendToFile(wpath, TunnelLog::FormatLine(0, LogwriterLine(argv[4], i))))
        return 3;
    return 0;
  }
  if (mode == "hold" && argc == 4) {
    HANDLE mutex = TunnelLog::OpenLogMutex();
    std::string held = argv[2], release = argv[3];
    HANDLE heldEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, std::wstring(held.begin(), held.end()).c_str());
    HANDLE releaseEvent = OpenEventW(SYNCHRONIZE, FALSE, std::wstring(release.begin(), release.end()).c_str());
    if (!mutex || !heldEvent || !releaseEvent) return 3;
    DWORD w = WaitForSingleObject(mutex, 10000);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return 4;
    SetEvent(heldEvent);
    WaitForSingleObject(releaseEvent, 60000);
    ReleaseMutex(mutex);
    return 0;
  }
  return 2;
}
