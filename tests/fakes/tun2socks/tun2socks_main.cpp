// Double of tun2socks.exe. Records how it was started, then follows a script
// and stays alive until it is killed (unless the script says "exit").
//
// Record: MORVANE_TUN2SOCKS_RECORD, else <own folder>\<own name>.record, with
// the lines "pid=", "cwd=", one "arg=" per argument, and what the script asks.
// Script: MORVANE_TUN2SOCKS_SCRIPT, else <own folder>\<own name>.script, one
// command a line:
//   stdout TEXT / stderr TEXT   write TEXT and a line feed to that stream
//   chunk-stdout TEXT           write TEXT with no line end
//   sleep MS                    pause
//   exit CODE                   end with that exit code
//   probe-handle VALUE          record "handle VALUE open" (with " name=" and the file
//                               name for a file handle) or "handle VALUE closed"
//   env NAME                    record "env NAME=value" or "env NAME unset"
//
// With "-device tun://NAME" and a wintun.dll in its own folder, it first
// attaches to the Wintun adapter NAME (opened, or created when missing) and
// starts a session on it, as the real program does, which brings the adapter
// up; the record gets "wintun session up" or "wintun session failed". A
// scripted "exit" ends the session first; a killed process leaves it to the
// system.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string ToUtf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::wstring EnvOr(const wchar_t* name, const std::wstring& fallback) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  if (n == 0 || n >= 1024) return fallback;
  return std::wstring(buf, n);
}

using WintunOpenFn = void*(WINAPI*)(LPCWSTR);
using WintunCreateFn = void*(WINAPI*)(LPCWSTR, LPCWSTR, const GUID*);
using WintunStartFn = void*(WINAPI*)(void*, DWORD);
using WintunEndFn = void(WINAPI*)(void*);

struct TunSession {
  HMODULE dll = nullptr;
  void* session = nullptr;
  void End() {
    if (!session) return;
    auto end = reinterpret_cast<WintunEndFn>(
        reinterpret_cast<void*>(GetProcAddress(dll, "WintunEndSession")));
    if (end) end(session);
    session = nullptr;
  }
};

// Opens (or creates) the adapter through the wintun.dll beside this program
// and starts a session on it.
bool AttachTunDevice(const std::wstring& dir, const std::wstring& name, TunSession* tun) {
  tun->dll = LoadLibraryW((dir + L"wintun.dll").c_str());
  if (!tun->dll) return false;
  auto open = reinterpret_cast<WintunOpenFn>(
      reinterpret_cast<void*>(GetProcAddress(tun->dll, "WintunOpenAdapter")));
  auto create = reinterpret_cast<WintunCreateFn>(
      reinterpret_cast<void*>(GetProcAddress(tun->dll, "WintunCreateAdapter")));
  auto start = reinterpret_cast<WintunStartFn>(
      reinterpret_cast<void*>(GetProcAddress(tun->dll, "WintunStartSession")));
  if (!open || !create || !start) return false;
  void* adapter = open(name.c_str());
  if (!adapter) adapter = create(name.c_str(), L"tun2socks", nullptr);
  if (!adapter) return false;
  tun->session = start(adapter, 0x400000);
  return tun->session != nullptr;
}

void WriteStream(DWORD which, const std::string& text) {
  HANDLE h = GetStdHandle(which);
  DWORD written = 0;
  if (h && h != INVALID_HANDLE_VALUE)
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main() {
  wchar_t self[1024] = {};
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  std::wstring path(self, n);
  size_t slash = path.find_last_of(L"\\/");
  std::wstring dir = path.substr(0, slash + 1);
  std::wstring name = path.substr(slash + 1);
  size_t dot = name.rfind(L'.');
  std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);

  // The script is read whole before the record appears, so a test that saw
  // the record may remove the script.
  std::ifstream scriptFile(EnvOr(L"MORVANE_TUN2SOCKS_SCRIPT", dir + stem + L".script").c_str());
  std::vector<std::string> script;
  for (std::string l; std::getline(scriptFile, l);) script.push_back(l);
  scriptFile.close();

  std::ofstream record(EnvOr(L"MORVANE_TUN2SOCKS_RECORD", dir + stem + L".record").c_str(),
                       std::ios::binary | std::ios::trunc);
  record << "pid=" << GetCurrentProcessId() << "\n";
  wchar_t cwd[1024] = {};
  GetCurrentDirectoryW(1024, cwd);
  record << "cwd=" << ToUtf8(cwd) << "\n";
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring device;
  for (int i = 1; argv && i < argc; ++i) {
    record << "arg=" << ToUtf8(argv[i]) << "\n";
    if (std::wstring(argv[i]) == L"-device" && i + 1 < argc) device = argv[i + 1];
  }
  if (argv) LocalFree(argv);
  record.flush();

  TunSession tun;
  const std::wstring tunPrefix = L"tun://";
  if (device.compare(0, tunPrefix.size(), tunPrefix) == 0 &&
      GetFileAttributesW((dir + L"wintun.dll").c_str()) != INVALID_FILE_ATTRIBUTES) {
    bool up = AttachTunDevice(dir, device.substr(tunPrefix.size()), &tun);
    record << (up ? "wintun session up\n" : "wintun session failed\n");
    record.flush();
  }

  for (std::string line : script) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "stdout") {
      WriteStream(STD_OUTPUT_HANDLE, arg + "\n");
    } else if (cmd == "stderr") {
      WriteStream(STD_ERROR_HANDLE, arg + "\n");
    } else if (cmd == "chunk-stdout") {
      WriteStream(STD_OUTPUT_HANDLE, arg);
    } else if (cmd == "sleep") {
      Sleep(static_cast<DWORD>(std::strtoul(arg.c_str(), nullptr, 10)));
    } else if (cmd == "exit") {
      tun.End();
      record.close();
      return std::atoi(arg.c_str());
    } else if (cmd == "probe-handle") {
      HANDLE h = reinterpret_cast<HANDLE>(
          static_cast<uintptr_t>(std::strtoull(arg.c_str(), nullptr, 0)));
      DWORD flags = 0;
      record << "handle " << arg << (GetHandleInformation(h, &flags) ? " open" : " closed");
      // For a file handle: which file it is, so a test can tell an inherited
      // handle from one of this process's own that has the same value.
      alignas(8) BYTE buf[sizeof(FILE_NAME_INFO) + 2048] = {};
      auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf);
      if (GetFileInformationByHandleEx(h, FileNameInfo, info, sizeof(buf) - 2))
        record << " name=" << ToUtf8(std::wstring(info->FileName, info->FileNameLength / 2));
      record << "\n";
      record.flush();
    } else if (cmd == "env") {
      std::wstring wname(arg.begin(), arg.end());
      wchar_t buf[2048];
      DWORD got = GetEnvironmentVariableW(wname.c_str(), buf, 2048);
      if (got == 0 || got >= 2048)
        record << "env " << arg << " unset\n";
      else
        record << "env " << arg << "=" << ToUtf8(std::wstring(buf, got)) << "\n";
      record.flush();
    }
  }
  record << "running\n";
  record.flush();
  for (;;) Sleep(1000);
}
