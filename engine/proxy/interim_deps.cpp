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

}  // namespace morvane
