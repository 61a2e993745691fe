#include "engine/process/child_process.h"

#include <tlhelp32.h>

#include <atomic>
#include <cwctype>
#include <iostream>
#include <mutex>

#include "engine/common/text.h"
#include "engine/common/win_handle.h"
#include "engine/log/tunnel_log.h"
#include "engine/process/child_launch.h"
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
  CloseField(job_);
  CloseField(stdout_read_);
  CloseField(stderr_read_);
}

void ChildProcess::Close() { EndProcess(true); }

void ChildProcess::Terminate() { EndProcess(false); }

bool ChildProcess::IsAlive() const {
  DWORD code = 0;
  return Held(process_) && GetExitCodeProcess(process_, &code) && code == STILL_ACTIVE;
}

namespace {

std::mutex g_system_folder_mutex;
std::wstring g_system_folder_override;
std::atomic<uint32_t> g_timeout_floor_ms{0};

std::wstring RealSystemFolder() {
  wchar_t dir[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n);
}

std::wstring WithSeparator(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
  return folder;
}

// Ends every process of the job and waits (bounded) until none is left, so
// that nothing the timed-out command started can act after we went on.
void EndJob(HANDLE job) {
  TerminateJobObject(job, 1);
  for (int i = 0; i < 100; ++i) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof(info),
                                   nullptr) ||
        info.ActiveProcesses == 0) {
      return;
    }
    Sleep(10);
  }
}

}  // namespace

std::wstring EngineSystemFolder() {
  {
    std::lock_guard<std::mutex> lock(g_system_folder_mutex);
    if (!g_system_folder_override.empty()) return g_system_folder_override;
  }
  return RealSystemFolder();
}

void SetSystemFolderForTesting(const std::wstring& folder) {
  std::lock_guard<std::mutex> lock(g_system_folder_mutex);
  g_system_folder_override = folder;
}

void SetHiddenCommandTimeoutFloorForTesting(uint32_t floorMs) { g_timeout_floor_ms = floorMs; }

std::wstring SystemCmdPath() {
  std::wstring dir = RealSystemFolder();
  if (dir.empty()) return {};
  return WithSeparator(dir) + L"cmd.exe";
}

bool RunHiddenCommand(const std::string& command, uint32_t timeoutMs, bool logNonZeroExit) {
  ChildCallTimer timer(ChildCallKind::kCommand);
  // cmd.exe by its full path in the system folder: a cmd.exe planted in the
  // program folder or the current directory is never the one that runs. It
  // starts in the system folder too: cmd.exe looks for route, netsh and
  // ipconfig in its current folder first, so a route.bat in our own current
  // folder must never be that folder.
  std::wstring app = SystemCmdPath();
  std::wstring folder = EngineSystemFolder();
  std::wstring line = L"cmd.exe /C " + morvane::Utf8ToWide(command);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  // Created inside a job of its own that ends with this process, as every
  // child: a command cut off by our end dies with us instead of changing the
  // network after whoever puts the machine back from the records has done
  // so. Its time-out ends cmd.exe and whatever it started.
  ChildCreation created;
  if (!app.empty() && !folder.empty())
    created = CreateChild(morvane::ChildRights::kEngine, app, line, FALSE, CREATE_NO_WINDOW,
                          nullptr, folder, &si);
  if (!created.ok) {
    DWORD e = created.error;
    if ((app.empty() || folder.empty()) && e == 0) e = ERROR_PATH_NOT_FOUND;
    std::cerr << "RunHiddenCommand failed (" << e << "): " << command << std::endl;
    if (!created.failure.empty()) TunnelLog::Write("ERROR: " + created.failure);
    TunnelLog::Write("CMD spawn fail (" + std::to_string(e) + "): " + command);
    return false;
  }
  morvane::UniqueHandle process = std::move(created.process);
  morvane::UniqueHandle thread = std::move(created.thread);
  morvane::UniqueHandle job = std::move(created.job);
  DWORD code = 1;
  const uint32_t floorMs = g_timeout_floor_ms.load();
  if (timeoutMs < floorMs) timeoutMs = floorMs;
  if (WaitForSingleObject(process.get(), timeoutMs) == WAIT_OBJECT_0) {
    if (!GetExitCodeProcess(process.get(), &code)) code = 1;
  } else {
    if (job) {
      EndJob(job.get());
    } else {
      TerminateProcess(process.get(), 1);
    }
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
