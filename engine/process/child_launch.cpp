#include "engine/process/child_launch.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <thread>

#include "engine/common/engine_host.h"
#include "engine/common/text.h"
#include "engine/common/win_handle.h"
#include "engine/log/tunnel_log.h"
#include "engine/process/child_job.h"
#include "engine/process/child_timing.h"

namespace {

using morvane::UniqueHandle;

bool Held(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// An inheritable duplicate of `source` for the moment of creation; empty when
// `source` is not held or cannot be duplicated.
UniqueHandle InheritableCopy(HANDLE source) {
  if (!Held(source)) return UniqueHandle();
  HANDLE dup = nullptr;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, source, self, &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return UniqueHandle();
  return UniqueHandle(dup);
}

bool SameNameNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}

// Owns an initialised PROC_THREAD_ATTRIBUTE_LIST.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    if (count == 0) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return;
    buffer_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    if (InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<unsigned char[]> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::atomic<ChildStartObserver> g_start_observer{nullptr};

std::string FirstWord(const std::wstring& commandLine, const std::filesystem::path& executable) {
  // The command line begins with the quoted executable path.
  std::wstring quoted = L"\"" + executable.wstring() + L"\"";
  if (commandLine.compare(0, quoted.size(), quoted) != 0) return {};
  size_t from = commandLine.find_first_not_of(L' ', quoted.size());
  if (from == std::wstring::npos) return {};
  size_t to = commandLine.find(L' ', from);
  return morvane::WideToUtf8(commandLine.substr(from, to == std::wstring::npos ? to : to - from));
}

// The XRAY_LOCATION_ASSET the engine would give the child: from the block it
// passes, or from its own environment when it passes none.
std::wstring EngineAssetFolder(const void* environment, DWORD flags) {
  if (environment && (flags & CREATE_UNICODE_ENVIRONMENT)) {
    const wchar_t* start = static_cast<const wchar_t*>(environment);
    const wchar_t* p = start;
    while (*p) p += std::wcslen(p) + 1;
    return morvane::AssetFolderIn(std::wstring(start, static_cast<size_t>(p - start) + 1));
  }
  const DWORD n = GetEnvironmentVariableW(L"XRAY_LOCATION_ASSET", nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(GetEnvironmentVariableW(L"XRAY_LOCATION_ASSET", &value[0], n));
  return value;
}

}  // namespace

void SetChildStartObserverForTesting(ChildStartObserver observer) { g_start_observer = observer; }

ChildCreation CreateChild(morvane::ChildRights rights, const std::filesystem::path& executable,
                          std::wstring& commandLine, BOOL inheritHandles, DWORD flags,
                          void* environment, const std::wstring& workDir, STARTUPINFOW* startup,
                          const std::vector<HANDLE>& inheritOnly) {
  ChildCreation c;
  const bool restricted = rights == morvane::ChildRights::kLowRestricted;
  const std::string program = morvane::WideToUtf8(executable.filename().wstring());
  const bool jobRequired = morvane::ChildJobRuleFor(rights, morvane::EngineHostedByService()) ==
                           morvane::ChildJobRule::kRequired;
  // The session's rights, made from its caller's token when it started; a
  // child that is starting keeps them even when a new session replaces them.
  std::shared_ptr<const morvane::CallerRights> caller;
  std::wstring callerEnvironment;
  wchar_t noDesktop[] = L"";
  STARTUPINFOEXW si{};
  si.StartupInfo = *startup;
  si.StartupInfo.cb = sizeof(si.StartupInfo);
  if (restricted) {
    caller = morvane::SessionCallerRights();
    if (!caller || !caller->token) {
      c.error = ERROR_NO_TOKEN;
      c.failure = "The service could not take the caller's rights for Xray: no caller holds the session";
      return c;
    }
    // The caller's own environment, never the service's: only the asset
    // folder the engine chose goes along.
    callerEnvironment = morvane::CallerChildEnvironment(
        caller->environment, EngineAssetFolder(environment, flags));
    environment = callerEnvironment.data();
    flags |= CREATE_UNICODE_ENVIRONMENT;
    // The child token is in the engine's own session (MakeCallerRights moves
    // it only where the caller's token is in another one), because the job it
    // is created in below is the engine's, and all processes of a job run in
    // the job's session. Its desktop is the empty string: a NULL lpDesktop
    // would make the child inherit this process's window station and
    // desktop; with "" Windows connects it to a window station by its own
    // documented rules, opened with the child's own restricted token. A
    // window station belongs to one session, so on the service path it is
    // never the user's interactive desktop.
    si.StartupInfo.lpDesktop = noDesktop;
  }

  // The job comes first, and the child is created inside it: no moment
  // exists at which a parent that dies leaves a child outside its job.
  DWORD jobError = 0;
  morvane::UniqueHandle job = morvane::MakeKillOnCloseJob(&jobError);
  if (!job && jobRequired) {
    c.error = jobError;
    c.failure = "Could not put " + program + " in its job (err=" + std::to_string(jobError) + ")";
    return c;
  }
  // One attribute list for the handles the child inherits and its job.
  const DWORD count = (inheritOnly.empty() ? 0 : 1) + (job ? 1 : 0);
  AttributeList attributes(count);
  HANDLE jobValue = job.get();  // read by the creation
  if (count > 0) {
    if (!attributes.get()) {
      c.error = GetLastError();
      return c;
    }
    if (!inheritOnly.empty() &&
        !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   const_cast<HANDLE*>(inheritOnly.data()),
                                   inheritOnly.size() * sizeof(HANDLE), nullptr, nullptr)) {
      c.error = GetLastError();
      return c;
    }
    if (job && !morvane::AddJobToAttributeList(attributes.get(), &jobValue, &jobError)) {
      if (jobRequired) {
        c.error = jobError;
        c.failure = "Could not put " + program + " in its job (err=" + std::to_string(jobError) + ")";
        return c;
      }
      job.reset();
    }
    si.StartupInfo.cb = sizeof(si);
    si.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // Every child starts suspended: nothing of it runs before the rest is set.
  flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  for (int attempt = 0;; ++attempt) {
    {
      ChildCallTimer timer(ChildCallKind::kLaunch);
      const wchar_t* dir = workDir.empty() ? nullptr : workDir.c_str();
      ok = restricted ? CreateProcessAsUserW(caller->token.get(), executable.c_str(),
                                             commandLine.data(), nullptr, nullptr, inheritHandles,
                                             flags, environment, dir, &si.StartupInfo, &pi)
                      : CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr,
                                       inheritHandles, flags, environment, dir, &si.StartupInfo, &pi);
    }
    if (ok) break;
    c.error = GetLastError();
    if (!morvane::ChildCreationWorthAnotherTry(c.error, attempt)) return c;
    Sleep(50);
  }
  c.process.reset(pi.hProcess);
  c.thread.reset(pi.hThread);
  c.pid = pi.dwProcessId;
  c.job = std::move(job);
  const ChildStartObserver observer = g_start_observer.load();
  // Read before anything else is done to the child: in its job from its
  // creation on.
  BOOL inJob = FALSE;
  if (observer && c.job && !IsProcessInJob(c.process.get(), c.job.get(), &inJob)) inJob = FALSE;
  if (!c.job) {
    // The user's process: the child runs, and may outlive us if we die.
    std::string warning = "WARNING: " + program + " runs without a job of its own (err=" +
                          std::to_string(jobError) + "); it may outlive this process";
    std::fprintf(stderr, "%s\n", warning.c_str());
    TunnelLog::Write(warning);
  }
  ResumeThread(c.thread.get());
  c.ok = true;
  if (observer) {
    ChildStartRecord record;
    record.program = program;
    record.first_argument = FirstWord(commandLine, executable);
    record.rights = rights;
    record.suspended_into_job = inJob != FALSE;
    if (caller) {
      record.token_source_pid = caller->source_pid;
      record.token_session = caller->session_id;
    }
    record.desktop_given = si.StartupInfo.lpDesktop != nullptr;
    if (record.desktop_given) record.desktop = morvane::WideToUtf8(si.StartupInfo.lpDesktop);
    if (restricted) record.environment = callerEnvironment;
    observer(record);
  }
  return c;
}

std::mutex& ChildCreationMutex() {
  static std::mutex m;
  return m;
}

std::string BuildChildCommandLine(const std::filesystem::path& executable,
                                  const std::string& arguments) {
  std::string line = "\"" + morvane::WideToUtf8(executable.wstring()) + "\"";
  if (!arguments.empty()) line += " " + arguments;
  return line;
}

std::wstring BuildEnvironmentBlock(const std::wstring& base,
                                   const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  for (size_t pos = 0; pos < base.size();) {
    size_t end = base.find(L'\0', pos);
    if (end == std::wstring::npos) end = base.size();
    if (end == pos) break;  // the empty entry ends the block
    entries.push_back(base.substr(pos, end - pos));
    pos = end + 1;
  }
  for (const auto& kv : overrides) {
    std::wstring name = morvane::Utf8ToWide(kv.first);
    std::wstring entry = name + L"=" + morvane::Utf8ToWide(kv.second);
    bool replaced = false;
    for (std::wstring& e : entries) {
      // "=C:=C:\dir" entries have their '=' first; their name is "=C:".
      size_t eq = e.find(L'=', 1);
      if (eq != std::wstring::npos && SameNameNoCase(e.substr(0, eq), name)) {
        e = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.push_back(entry);
  }
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  if (entries.empty()) block.push_back(L'\0');
  return block;
}

ChildLaunchResult LaunchChildWithPipes(const ChildLaunchOptions& options, ChildProcess& record) {
  ChildLaunchResult result;
  result.command_line = BuildChildCommandLine(options.executable, options.arguments);
  if (!options.executable.is_absolute()) {
    // A relative name would be taken from whatever the current directory is.
    result.error = ERROR_BAD_PATHNAME;
    return result;
  }
  std::wstring commandLine = morvane::Utf8ToWide(result.command_line);

  std::wstring environment;
  if (!options.environment.empty()) {
    LPWCH current = GetEnvironmentStringsW();
    std::wstring base;
    if (current) {
      const wchar_t* p = current;
      while (*p) p += std::wcslen(p) + 1;
      base.assign(current, static_cast<size_t>(p - current) + 1);
      FreeEnvironmentStringsW(current);
    }
    environment = BuildEnvironmentBlock(base, options.environment);
  }

  std::lock_guard<std::mutex> lock(ChildCreationMutex());

  // Both pipe ends start non-inheritable; the child gets inheritable copies of
  // its ends, which exist only until the creation returned.
  UniqueHandle outRead, outWrite, errRead, errWrite;
  {
    HANDLE r = nullptr, w = nullptr;
    if (CreatePipe(&r, &w, nullptr, 0)) {
      outRead.reset(r);
      outWrite.reset(w);
    } else {
      result.stdout_pipe_failed = true;
    }
  }
  if (!options.merge_stderr) {
    HANDLE r = nullptr, w = nullptr;
    if (CreatePipe(&r, &w, nullptr, 0)) {
      errRead.reset(r);
      errWrite.reset(w);
    } else {
      result.stderr_pipe_failed = true;
    }
  }

  UniqueHandle childOut =
      InheritableCopy(outWrite ? outWrite.get() : GetStdHandle(STD_OUTPUT_HANDLE));
  UniqueHandle childErr;
  if (!options.merge_stderr)
    childErr = InheritableCopy(errWrite ? errWrite.get() : GetStdHandle(STD_ERROR_HANDLE));
  UniqueHandle childIn = InheritableCopy(GetStdHandle(STD_INPUT_HANDLE));

  std::vector<HANDLE> inherit;
  for (HANDLE h : {childOut.get(), childErr.get(), childIn.get()})
    if (Held(h)) inherit.push_back(h);

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = childOut.get();
  si.hStdError = options.merge_stderr ? childOut.get() : childErr.get();
  si.hStdInput = childIn.get();

  DWORD flags = CREATE_NO_WINDOW | options.extra_creation_flags;
  if (!environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;

  std::wstring workDir = options.working_dir.wstring();
  ChildCreation created = CreateChild(options.rights, options.executable, commandLine,
                                      inherit.empty() ? FALSE : TRUE, flags,
                                      environment.empty() ? nullptr : environment.data(), workDir,
                                      &si, inherit);
  if (!created.ok) {
    result.error = created.error;
    result.failure = created.failure;
    return result;  // every handle of the attempt closes with its owner
  }
  result.started = true;
  result.pid = created.pid;
  record.process_ = created.process.release();
  record.thread_ = created.thread.release();
  record.job_ = created.job.release();
  record.stdout_read_ = outRead.release();
  record.stderr_read_ = errRead.release();
  return result;
}

CapturedRun RunCaptured(ChildLaunchOptions options, uint32_t timeoutMs) {
  CapturedRun result;
  options.merge_stderr = true;
  ChildProcess child;
  ChildLaunchResult launch = LaunchChildWithPipes(options, child);
  if (!launch.started) {
    result.error = launch.error;
    return result;
  }
  result.started = true;
  HANDLE pipe = child.stdout_read_;
  const auto start = std::chrono::steady_clock::now();
  char buf[4096];
  auto readAvailable = [&]() -> bool {
    DWORD avail = 0;
    if (!Held(pipe) || !PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) || avail == 0)
      return false;
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof(buf), &n, nullptr) || n == 0) return false;
    result.output.append(buf, n);
    return true;
  };
  for (;;) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs)) {
      TerminateProcess(child.process_, 1);
      result.timed_out = true;
      break;
    }
    if (readAvailable()) continue;
    if (WaitForSingleObject(child.process_, 0) == WAIT_OBJECT_0) {
      while (readAvailable()) {
      }
      break;
    }
    WaitForSingleObject(child.process_, 50);  // ends at once when the child does
  }
  if (!result.timed_out) GetExitCodeProcess(child.process_, &result.exit_code);
  child.Close();
  return result;
}

void ReadPipeChunks(HANDLE pipe, const std::function<void(const std::string& chunk)>& onChunk) {
  if (!Held(pipe)) return;
  UniqueHandle owned(pipe);
  auto buffer = std::make_unique<char[]>(4097);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(owned.get(), buffer.get(), 4096, &got, nullptr) || got == 0) break;
    buffer[got] = '\0';
    std::string chunk(buffer.get(), std::strlen(buffer.get()));
    try {
      onChunk(chunk);
    } catch (...) {
    }
  }
}

void HandOffToReader(HANDLE& field, const std::string& tag, ChildOutputReader reader) {
  HandOffToReader(field, [tag, reader](HANDLE h) { reader(h, tag); });
}

void HandOffToReader(HANDLE& field, std::function<void(HANDLE pipe)> reader) {
  if (!Held(field)) {
    field = nullptr;
    return;
  }
  HANDLE h = field;
  field = nullptr;
  try {
    std::thread([h, reader = std::move(reader)] {
      try {
        reader(h);
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    CloseHandle(h);  // no thread: the output is lost, the handle is not
  }
}
