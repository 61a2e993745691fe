#include "tests/fakes/netsim/command_double.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "tests/fakes/netsim/command_log.h"
#include "tests/fakes/netsim/net_model.h"

namespace netsim {
namespace {

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(static_cast<size_t>(n) - 1);
  return w;
}

}  // namespace

std::string CommandTail() {
  const wchar_t* p = GetCommandLineW();
  if (!p) return {};
  // Skip the program name, quoted or not, then the blanks after it.
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') ++p;
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  std::wstring w(p);
  while (!w.empty() && (w.back() == L' ' || w.back() == L'\t' || w.back() == L'\r' || w.back() == L'\n')) w.pop_back();
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n) - 1);
  return s;
}

std::vector<std::string> SplitCommandTokens(const std::string& tail) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : tail) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

bool SameWord(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int RunCommandDouble(const std::string& program, int (*handle)(const std::vector<std::string>& tokens)) {
  std::string tail = CommandTail();
  std::string line = tail.empty() ? program : program + " " + tail;
  AppendCommandLog(line);
  Machine m = LoadMachine();
  std::string fail = m.Setting("fail_if_contains");
  if (!fail.empty() && line.find(fail) != std::string::npos) {
    std::fprintf(stderr, "simulated failure\n");
    return 1;
  }
  std::string hang = m.Setting("hang_if_contains");
  if (!hang.empty() && line.find(hang) != std::string::npos) Sleep(60000);
  std::string hold = m.Setting("hold_if_contains");
  if (!hold.empty() && line.find(hold) != std::string::npos) {
    // Held until the release file exists, at most 12 s (the hidden
    // commands' floor under test is 15 s) or "hold_limit_ms": the log says
    // which ended it.
    const std::wstring release = Widen(m.Setting("hold_release_file"));
    const std::string limit = m.Setting("hold_limit_ms");
    const int rounds = limit.empty() ? 600 : std::atoi(limit.c_str()) / 20;
    bool released = false;
    for (int i = 0; i < rounds && !released; ++i) {
      released = !release.empty() && GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES;
      if (!released) Sleep(20);
    }
    AppendCommandLog((released ? "HOLD RELEASED: " : "HOLD TIMED OUT: ") + line);
  }
  int rc = handle(SplitCommandTokens(tail));
  if (rc == -1) {
    AppendCommandLog("UNKNOWN: " + line);
    std::fprintf(stderr, "The following command was not found: %s.\n", tail.c_str());
    return 1;
  }
  return rc;
}

}  // namespace netsim
