#include "tests/support/test_support.h"

#include "engine/log/tunnel_log.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace morvane::test {

namespace fs = std::filesystem;

fs::path ExeDir() {
  wchar_t buf[MAX_PATH * 2] = {};
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n)).parent_path();
}

fs::path FakesDir() {
  // Unix path of the build tree, seen from Wine through drive Z:.
  std::string unixPath = MORVANE_FAKES_DIR_UNIX;
  std::wstring w = L"Z:";
  for (char c : unixPath) w.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return fs::path(w);
}

fs::path PrivateTempDir() { return ExeDir() / L"tmp"; }

ScopedTempDir::ScopedTempDir(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = Widen(tag) + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                      std::to_wstring(counter++);
  path_ = PrivateTempDir() / name;
  std::error_code ec;
  fs::remove_all(path_, ec);
  fs::create_directories(path_);
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  for (int i = 0; i < 20; ++i) {
    fs::remove_all(path_, ec);
    if (!fs::exists(path_, ec)) break;
    Sleep(50);  // a child process may still hold a file for a moment
  }
}

// Read with every kind of sharing, delete included, as the readers of the
// shared log must: a handle without delete sharing stops any rename of the
// file (the log's rotation among them) while it is open.
std::string ReadFileBytes(const fs::path& p) {
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[1 << 16];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return out;
}

void WriteFileBytes(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void CopyFileTo(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  // (copy_file with overwrite_existing does not replace a file in this runtime.)
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
    throw std::runtime_error("copy failed: " + Narrow(from.wstring()) + " -> " + Narrow(to.wstring()));
}

ProcessResult RunProcess(const std::wstring& commandLine, DWORD timeoutMs,
                         const fs::path& workDir) {
  ProcessResult r;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return r;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine;
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                           nullptr, workDir.empty() ? nullptr : workDir.c_str(), &si, &pi);
  CloseHandle(writeEnd);
  if (!ok) {
    CloseHandle(readEnd);
    return r;
  }
  r.started = true;
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buf, sizeof(buf), &got, nullptr) && got > 0) out.append(buf, got);
  });
  if (WaitForSingleObject(pi.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    r.timed_out = true;
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  GetExitCodeProcess(pi.hProcess, &r.exit_code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  reader.join();
  CloseHandle(readEnd);
  r.output = std::move(out);
  return r;
}

bool EndWithThisProcess(HANDLE process) {
  // Made once; its handle stays open for the process's whole life.
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (j && !SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
      CloseHandle(j);
      j = nullptr;
    }
    return j;
  }();
  return job && process && AssignProcessToJobObject(job, process);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::vector<uint16_t> StatisticsPortsAsked(const fs::path& record) {
  std::vector<uint16_t> ports;
  for (const std::string& line : SplitLines(ReadFileBytes(record))) {
    // The double records its arguments separated by tabs.
    if (line.rfind("call ", 0) != 0 || line.find("\tstatsquery\t") == std::string::npos) continue;
    size_t at = line.find("\t-server=");
    if (at != std::string::npos) {
      at += 9;
    } else if ((at = line.find("\t-s\t")) != std::string::npos) {
      at += 4;
    } else {
      continue;
    }
    const size_t end = line.find('\t', at);
    const std::string address = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) continue;
    ports.push_back(static_cast<uint16_t>(std::strtoul(address.c_str() + colon + 1, nullptr, 10)));
  }
  return ports;
}

}  // namespace morvane::test

namespace morvane::test {

namespace {
const wchar_t kLogPath[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log";
const wchar_t kOldLogPath[] = L"C:\\ProgramData\\Morvane\\logs\\tunnel.log.old";

// Reads are made under the log's own mutex, so a writer that reshapes the
// file while holding it is never seen half-way.
class LogMutexHold {
 public:
  LogMutexHold() : m_(TunnelLog::OpenLogMutex()) {
    if (m_) WaitForSingleObject(m_, 30000);
  }
  ~LogMutexHold() {
    if (m_) {
      ReleaseMutex(m_);
      CloseHandle(m_);
    }
  }
  LogMutexHold(const LogMutexHold&) = delete;
  LogMutexHold& operator=(const LogMutexHold&) = delete;

 private:
  HANDLE m_;
};

std::string StripStamp(const std::string& line) {
  // "YYYY-MM-DD HH:MM:SS " is 20 characters.
  if (line.size() >= 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':')
    return line.substr(20);
  return line;
}
}  // namespace

LogWatch::LogWatch() {
  LogMutexHold hold;
  std::error_code ec;
  start_size_ = fs::file_size(kLogPath, ec);
  if (ec) start_size_ = 0;
}

std::vector<std::string> LogWatch::Lines() const {
  std::string cur, oldLog;
  {
    LogMutexHold hold;
    cur = ReadFileBytes(kLogPath);
    if (cur.size() < start_size_) oldLog = ReadFileBytes(kOldLogPath);
  }
  std::string text;
  if (cur.size() >= start_size_) {
    text = cur.substr(static_cast<size_t>(start_size_));
  } else {
    if (oldLog.size() >= start_size_) text = oldLog.substr(static_cast<size_t>(start_size_));
    text += cur;
  }
  std::vector<std::string> out;
  for (const std::string& l : SplitLines(text)) out.push_back(StripStamp(l));
  return out;
}

bool LogWatch::Contains(const std::string& t) const {
  for (const std::string& l : Lines())
    if (l.find(t) != std::string::npos) return true;
  return false;
}

std::vector<std::string> LogWatch::Matching(const std::vector<std::string>& texts) const {
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    for (const std::string& t : texts) {
      if (l.find(t) != std::string::npos) {
        out.push_back(l);
        break;
      }
    }
  }
  return out;
}

}  // namespace morvane::test
