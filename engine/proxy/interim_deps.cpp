// Temporary bodies for the launcher, lookup and configuration functions this
// folder calls; removed once their own implementations are in the tree.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/common/text.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/process/child_launch.h"
#include "engine/process/program_lookup.h"

std::string BuildChildCommandLine(const std::filesystem::path& executable,
                                  const std::string& arguments) {
  std::string s = "\"" + morvane::PathToNarrow(executable) + "\"";
  if (!arguments.empty()) s += " " + arguments;
  return s;
}

std::mutex& ChildCreationMutex() {
  static std::mutex m;
  return m;
}

ChildLaunchResult LaunchChildWithPipes(const ChildLaunchOptions& o, ChildProcess& record) {
  ChildLaunchResult r;
  std::lock_guard<std::mutex> lock(ChildCreationMutex());
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
  if (!CreatePipe(&outR, &outW, &sa, 0)) r.stdout_pipe_failed = true;
  if (!o.merge_stderr && !CreatePipe(&errR, &errW, &sa, 0)) r.stderr_pipe_failed = true;
  if (outR) SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  if (errR) SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = outW ? outW : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = o.merge_stderr ? si.hStdOutput : (errW ? errW : GetStdHandle(STD_ERROR_HANDLE));
  si.hStdInput = nullptr;
  r.command_line = BuildChildCommandLine(o.executable, o.arguments);
  std::string cmd = r.command_line;
  std::string app = morvane::PathToNarrow(o.executable);
  std::string wd = morvane::PathToNarrow(o.working_dir);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessA(app.c_str(), &cmd[0], nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | o.extra_creation_flags, nullptr,
                           wd.empty() ? nullptr : wd.c_str(), &si, &pi);
  r.error = ok ? 0 : GetLastError();
  if (outW) CloseHandle(outW);
  if (errW) CloseHandle(errW);
  if (!ok) {
    if (outR) CloseHandle(outR);
    if (errR) CloseHandle(errR);
    return r;
  }
  r.started = true;
  r.pid = pi.dwProcessId;
  record.process_ = pi.hProcess;
  record.thread_ = pi.hThread;
  record.stdout_read_ = outR;
  record.stderr_read_ = errR;
  return r;
}

void ReadPipeChunks(HANDLE pipe, const std::function<void(const std::string& chunk)>& onChunk) {
  char buf[4097];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf, 4096, &n, nullptr) || n == 0) break;
    buf[n] = 0;
    try {
      onChunk(std::string(buf));
    } catch (...) {
    }
  }
  CloseHandle(pipe);
}

void HandOffToReader(HANDLE& field, const std::string& tag, ChildOutputReader reader) {
  if (!field || field == INVALID_HANDLE_VALUE) return;
  HANDLE h = field;
  field = nullptr;
  std::thread(reader, h, tag).detach();
}

namespace morvane {

std::optional<std::filesystem::path> FindProxyXrayExecutable() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  for (auto p : {cwd / L"xray.exe", cwd / L"xray" / L"xray.exe"}) {
    if (std::filesystem::is_regular_file(p, ec)) {
      std::fprintf(stderr, "Found Xray executable: %s\n", QuotedPath(p).c_str());
      return p;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> FindProxyAssetsDir(const std::filesystem::path& xrayPath) {
  std::error_code ec;
  for (auto d : {xrayPath.parent_path(), std::filesystem::current_path(ec)}) {
    if (std::filesystem::exists(d / L"geoip.dat", ec)) return d;
  }
  return std::nullopt;
}

bool IsBalancedJson(const std::string& s) {
  int braces = 0, brackets = 0;
  bool inStr = false, esc = false;
  for (char c : s) {
    if (esc) {
      esc = false;
      continue;
    }
    if (c == '\\') {
      esc = true;
      continue;
    }
    if (c == '"') {
      inStr = !inStr;
      continue;
    }
    if (inStr) continue;
    if (c == '{') ++braces;
    if (c == '}' && --braces < 0) return false;
    if (c == '[') ++brackets;
    if (c == ']' && --brackets < 0) return false;
  }
  return braces == 0 && brackets == 0 && !inStr;
}

uint16_t FindProxySocksPort(const std::string& config) {
  static const char* kPatterns[] = {
      "\"tag\"\\s*:\\s*\"in_proxy\"[\\s\\S]*?\"port\"\\s*:\\s*(\\d+)",
      "\"protocol\"\\s*:\\s*\"socks\"[\\s\\S]*?\"port\"\\s*:\\s*(\\d+)",
      "\"inbounds\"[\\s\\S]*?\"port\"\\s*:\\s*(\\d+)"};
  for (const char* p : kPatterns) {
    std::smatch m;
    if (std::regex_search(config, m, std::regex(p))) {
      long v = std::strtol(m[1].str().c_str(), nullptr, 10);
      return v >= 1 && v <= 65535 ? static_cast<uint16_t>(v) : kDefaultSocksPort;
    }
  }
  return kDefaultSocksPort;
}

bool IsLoopbackPortFree(uint16_t port) {
  WSADATA d;
  if (WSAStartup(MAKEWORD(2, 2), &d) != 0) return false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  bool ok = false;
  if (s != INVALID_SOCKET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    closesocket(s);
  }
  WSACleanup();
  return ok;
}

uint16_t FindFreeLoopbackPort() {
  WSADATA d;
  if (WSAStartup(MAKEWORD(2, 2), &d) != 0) return 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  uint16_t port = 0;
  if (s != INVALID_SOCKET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int len = sizeof(a);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    closesocket(s);
  }
  WSACleanup();
  return port;
}

std::optional<std::string> PrepareProxyConfigFile(const std::filesystem::path& path, bool force) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  in.close();
  std::string text = ss.str();
  // Listening ports: those of the inbounds section.
  size_t ib = text.find("\"inbounds\"");
  size_t ob = text.find("\"outbounds\"");
  if (ib != std::string::npos) {
    size_t end = ob != std::string::npos && ob > ib ? ob : text.size();
    std::regex portRe("\"port\"\\s*:\\s*(\\d+)");
    size_t pos = ib;
    std::smatch m;
    while (pos < end) {
      std::string window = text.substr(pos, end - pos);
      if (!std::regex_search(window, m, portRe)) break;
      size_t digits = pos + static_cast<size_t>(m.position(1));
      std::string num = m[1].str();
      long v = std::strtol(num.c_str(), nullptr, 10);
      size_t next = digits + num.size();
      if (v >= 1 && v <= 65535 && (force || !IsLoopbackPortFree(static_cast<uint16_t>(v)))) {
        uint16_t fresh = FindFreeLoopbackPort();
        if (fresh) {
          std::string f = std::to_string(fresh);
          text.replace(digits, num.size(), f);
          end += f.size() - num.size();
          next = digits + f.size();
        }
      }
      pos = next;
    }
  }
  if (text.find("\"stats\"") == std::string::npos && text.find('{') != std::string::npos) {
    text.insert(text.find('{') + 1, "\n  \"stats\": {},");
  }
  std::optional<std::string> api;
  if (!std::regex_search(text, std::regex("\"api\"\\s*:\\s*")) &&
      text.find('{') != std::string::npos) {
    uint16_t port = 10085;
    if (force || !IsLoopbackPortFree(port)) {
      uint16_t f = FindFreeLoopbackPort();
      if (f) port = f;
    }
    text.insert(text.find('{') + 1, "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" +
                                        std::to_string(port) +
                                        "\",\n    \"services\": [\"StatsService\"]\n  },");
    api = "127.0.0.1:" + std::to_string(port);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::nullopt;
  out << text;
  return api;
}

std::optional<std::string> DetectApiAddressInFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\"api\"\\s*:\\s*\\{([^}]*)\\}"))) return std::nullopt;
  std::string body = m[1].str();
  std::smatch l;
  if (std::regex_search(body, l, std::regex("\"listen\"\\s*:\\s*\"([^\"]+)\""))) return l[1].str();
  return std::nullopt;
}

}  // namespace morvane
