#include "tests/fakes/netsim/command_log.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fakes/netsim/sim_state.h"

namespace netsim {

std::wstring CommandLogPath() {
  std::wstring p = StatePath();
  return p.empty() ? p : p + L".commands.log";
}

void AppendCommandLog(const std::string& line) {
  std::wstring path = CommandLogPath();
  if (path.empty()) return;
  // Append-only writes from several processes: one write call per line.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

std::vector<std::string> ReadCommandLog() {
  std::vector<std::string> out;
  std::wstring path = CommandLogPath();
  if (path.empty()) return out;
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

void ClearCommandLog() {
  std::wstring path = CommandLogPath();
  if (!path.empty()) DeleteFileW(path.c_str());
}

}  // namespace netsim
