#include "engine/process/child_process.h"

#include <tlhelp32.h>

#include <cwctype>
#include <iostream>

#include "engine/common/text.h"
#include "engine/common/win_handle.h"
#include "engine/log/tunnel_log.h"
#include "engine/process/child_timing.h"

namespace {

bool Held(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

void CloseField(HANDLE& h) {
  if (h) {
    if (Held(h)) CloseHandle(h);
    h = nullptr;
  }
}

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

ChildProcess::~ChildProcess() { Close(); }

void ChildProcess::EndProcess(bool graceful) {
  if (process_) {
    if (Held(process_)) {
      ChildCallTimer timer(ChildCallKind::kWait);
      if (graceful) {
        if (WaitForSingleObject(process_, 1500) != WAIT_OBJECT_0) {
          TerminateProcess(process_, 0);
          WaitForSingleObject(process_, 3000);
        }
      } else {
        TerminateProcess(process_, 0);
        WaitForSingleObject(process_, 80);
      }
      CloseHandle(process_);
    }
    if (Held(thread_)) CloseHandle(thread_);
    process_ = nullptr;
    thread_ = nullptr;
  }
  CloseField(stdout_read_);
  CloseField(stderr_read_);
}

void ChildProcess::Close() { EndProcess(true); }

void ChildProcess::Terminate() { EndProcess(false); }

bool ChildProcess::IsAlive() const {
  DWORD code = 0;
  return Held(process_) && GetExitCodeProcess(process_, &code) && code == STILL_ACTIVE;
}

std::wstring SystemCmdPath() {
  wchar_t dir[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring path(dir, n);
  if (path.back() != L'\\') path.push_back(L'\\');
  return path + L"cmd.exe";
}

bool RunHiddenCommand(const std::string& command, uint32_t timeoutMs, bool logNonZeroExit) {
  ChildCallTimer timer(ChildCallKind::kCommand);
  // cmd.exe by its full path in the system folder: a cmd.exe planted in the
  // program folder or the current directory is never the one that runs.
  std::wstring app = SystemCmdPath();
  std::wstring line = L"cmd.exe /C " + morvane::Utf8ToWide(command);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  BOOL ok = !app.empty() && CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                                           CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  if (!ok) {
    DWORD e = GetLastError();
    std::cerr << "RunHiddenCommand failed (" << e << "): " << command << std::endl;
    TunnelLog::Write("CMD spawn fail (" + std::to_string(e) + "): " + command);
    return false;
  }
  morvane::UniqueHandle process(pi.hProcess);
  morvane::UniqueHandle thread(pi.hThread);
  DWORD code = 1;
  if (WaitForSingleObject(process.get(), timeoutMs) == WAIT_OBJECT_0) {
    if (!GetExitCodeProcess(process.get(), &code)) code = 1;
  } else {
    TerminateProcess(process.get(), 1);
    TunnelLog::Write("CMD timeout: " + command);
    code = 1;
  }
  if (code == 0) return true;
  if (logNonZeroExit)
    TunnelLog::Write("CMD exit=" + std::to_string(code) + ": " + command);
  return false;
}

bool IsStrayProgramName(const std::wstring& exeFileName) {
  std::wstring n = Lower(exeFileName);
  return n == L"xray.exe" || n == L"tun2socks.exe";
}

std::wstring StrayFolderPrefix(const std::wstring& programPath) {
  size_t cut = programPath.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return {};
  return Lower(programPath.substr(0, cut + 1));
}

bool ImageIsUnderFolder(const std::wstring& imagePath, const std::wstring& folderPrefix) {
  if (folderPrefix.empty()) return false;
  std::wstring image = Lower(imagePath);
  return image.compare(0, folderPrefix.size(), folderPrefix) == 0;
}

void TerminateStaleProcesses() {
  wchar_t self[520] = {};
  DWORD n = GetModuleFileNameW(nullptr, self, 520);
  if (n == 0 || n >= 520) return;
  std::wstring folder = StrayFolderPrefix(std::wstring(self, n));
  if (folder.empty()) return;

  morvane::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (!IsStrayProgramName(entry.szExeFile)) continue;
    morvane::UniqueHandle process(
        OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                    entry.th32ProcessID));
    if (!process) continue;
    wchar_t image[520] = {};
    DWORD len = 520;
    if (!QueryFullProcessImageNameW(process.get(), 0, image, &len)) continue;
    if (ImageIsUnderFolder(std::wstring(image, len), folder)) TerminateProcess(process.get(), 0);
  }
}
