/*
 * Stores the simulation state as one sectioned text file and serialises access to it across
 * processes. StatePath picks the file from the MORVANE_SIM_STATE environment variable, else from
 * the registry value. Read, Update and WriteAll each first take a named mutex derived from that
 * path, then read and parse, rewrite, or both, always the whole file. Writes go to a temporary
 * file in the same folder that is then moved over the target, so a reader sees either the old text
 * or the new text.
 */
#include "tests/fakes/netsim/sim_state.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace netsim {

namespace {

std::wstring RegistryStatePath() {
  wchar_t buf[1024] = {};
  DWORD size = sizeof(buf);
  // size is in bytes, not characters; RRF_RT_REG_SZ accepts only string values, and any failure
  // (no key, wrong type, value too long) yields an empty path.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\MorvaneSim", L"StatePath", RRF_RT_REG_SZ,
                   nullptr, buf, &size) == ERROR_SUCCESS) {
    return buf;
  }
  return {};
}

std::wstring MutexNameFor(const std::wstring& path) {
  // One cross-process lock per state file.
  unsigned long long h = 1469598103934665603ull;
  // Each character is lowercased before it is folded in (xor, then multiply), so paths that differ
  // only in case share one mutex; the 64-bit result becomes 16 hex digits in the session-local
  // namespace.
  for (wchar_t c : path) {
    h ^= static_cast<unsigned long long>(towlower(c));
    h *= 1099511628211ull;
  }
  wchar_t name[64];
  swprintf(name, 64, L"Local\\MorvaneSimState_%016llx", h);
  return name;
}

class StateLock {
 public:
  explicit StateLock(const std::wstring& path)
      : m_(CreateMutexW(nullptr, FALSE, MutexNameFor(path).c_str())) {
    if (m_) {
      DWORD r = WaitForSingleObject(m_, 30000);
      // WAIT_ABANDONED also counts as owned: a process that exited while holding the mutex passes
      // it to this waiter. The destructor releases the mutex only when owned_ is set.
      owned_ = (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED);
    }
  }
  ~StateLock() {
    if (m_) {
      if (owned_) ReleaseMutex(m_);
      CloseHandle(m_);
    }
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  HANDLE m_;
  bool owned_ = false;
};

std::string ReadText(const std::wstring& path) {
  // An absent file leaves the stream failed and the result empty, which ParseSections turns into
  // no sections.
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteText(const std::wstring& path, const std::string& text) {
  // The process id in the temporary name keeps two processes from writing the same temporary file.
  std::wstring tmp = path + L".tmp" + std::to_wstring(GetCurrentProcessId());
  {
    std::ofstream out(std::filesystem::path(tmp), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  return MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace

std::wstring StatePath() {
  wchar_t buf[1024] = {};
  DWORD n = GetEnvironmentVariableW(L"MORVANE_SIM_STATE", buf, 1024);
  // 0 means the variable is unset, and a value of 1024 or more means the buffer was too small (n
  // is then the size needed); both fall back to the registry.
  if (n > 0 && n < 1024) return std::wstring(buf, n);
  return RegistryStatePath();
}

void SetStatePathForProcess(const std::wstring& path) {
  // Passing nullptr deletes the variable, so an empty path turns the simulation off for this
  // process and its later children.
  SetEnvironmentVariableW(L"MORVANE_SIM_STATE", path.empty() ? nullptr : path.c_str());
}

Sections ParseSections(const std::string& text) {
  Sections out;
  std::string current;
  bool inSection = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line such as "[routes]" opens section "routes"; out[current] creates the entry even if no
    // lines follow. Lines before the first header are dropped.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      out[current];
      inSection = true;
      continue;
    }
    if (!inSection) continue;
    out[current] += line;
    out[current] += '\n';
  }
  return out;
}

std::string FormatSections(const Sections& sections) {
  std::string text;
  for (const auto& [name, body] : sections) {
    text += "[" + name + "]\n";
    text += body;
    // Keeps the next header on a line of its own when a body lacks its final newline.
    if (!body.empty() && body.back() != '\n') text += '\n';
  }
  return text;
}

Sections Read() {
  std::wstring path = StatePath();
  if (path.empty()) return {};
  StateLock lock(path);
  return ParseSections(ReadText(path));
}

bool Update(const std::function<void(Sections&)>& fn) {
  std::wstring path = StatePath();
  if (path.empty()) return false;
  StateLock lock(path);
  Sections s = ParseSections(ReadText(path));
  fn(s);
  return WriteText(path, FormatSections(s));
}

bool WriteAll(const Sections& sections) {
  std::wstring path = StatePath();
  if (path.empty()) return false;
  StateLock lock(path);
  return WriteText(path, FormatSections(sections));
}

}  // namespace netsim
