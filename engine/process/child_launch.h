// Starting a long-running external program (xray.exe, tun2socks.exe) with its
// standard output and standard error on pipes of our own.
//
// The child inherits nothing but its own pipe ends: the write ends are made
// inheritable only for the moment of creation and handed over through an
// explicit handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), and every creation
// runs under ChildCreationMutex(). Short captured runs (RunCaptured: the Xray
// API and version queries, ipconfig) go through the same launcher; any other
// code that starts a child with bInheritHandles TRUE must take the same mutex
// for as long as its own inheritable handles exist, so that no handle leaks
// into another's child.
//
// Typical use by a launcher:
//   ChildLaunchOptions o;
//   o.executable = xrayPath;                 // full path, never searched
//   o.arguments = "-config " + QuotedPath(configPath);
//   o.working_dir = xrayPath.parent_path();
//   auto record = std::make_unique<ChildProcess>();
//   ChildLaunchResult r = LaunchChildWithPipes(o, *record);
//   if (r.stdout_pipe_failed) ...launcher's own message...
//   if (!r.started) ...r.error...
//   HandOffToReader(record->stdout_read_, "stdout", XrayOutputReader);
//   HandOffToReader(record->stderr_read_, "stderr", XrayOutputReader);
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/win_handle.h"
#include "engine/process/child_process.h"
#include "engine/process/child_token.h"

struct ChildLaunchOptions {
  // Full path of the program. It is the application name of the creation, so
  // no search of the current or program folder can pick another file; a
  // relative path is refused (ERROR_BAD_PATHNAME).
  std::filesystem::path executable;
  // UTF-8 text after the quoted executable path (may be empty); paths in it
  // are UTF-8 too (PathToUtf8). The caller quotes and checks every value it
  // puts in.
  std::string arguments;
  // Working folder of the child; empty: the engine's current directory.
  std::filesystem::path working_dir;
  // Added to CREATE_NO_WINDOW (for instance CREATE_NEW_PROCESS_GROUP).
  DWORD extra_creation_flags = 0;
  // Variables set (or replaced) in the child's copy of the engine's
  // environment; the engine's own environment is left as it is. Empty: the
  // child inherits the engine's environment unchanged.
  std::vector<std::pair<std::string, std::string>> environment;
  // One pipe for both streams: the record's stdout_read_ carries standard
  // output and standard error, stderr_read_ stays null.
  bool merge_stderr = false;
  // Whose rights the child runs with (child_token.h).
  morvane::ChildRights rights = morvane::ChildRights::kEngine;
};

struct ChildLaunchResult {
  bool started = false;
  DWORD error = 0;                  // GetLastError of a failed creation
  bool stdout_pipe_failed = false;  // the child writes to the engine's own handle instead
  bool stderr_pipe_failed = false;
  DWORD pid = 0;
  std::string command_line;         // exactly as handed to the child
  // What could not be done around the creation (the token, the job); empty
  // when the creation itself failed or succeeded.
  std::string failure;
};

// One process creation as every launcher makes it, hidden commands included:
// a job that ends its processes when its last handle closes is made first
// (child_job.h), the child is created suspended inside it
// (PROC_THREAD_ATTRIBUTE_JOB_LIST, in one attribute list with `inheritOnly`)
// and resumed once the rest is set. With ChildRights::kEngine it is
// CreateProcessW with the arguments as given. With kLowRestricted it is
// CreateProcessAsUserW with the session caller's token (SessionCallerRights),
// the caller's environment block in place of `environment` (only its
// XRAY_LOCATION_ASSET, or the engine's own, carries over; a block passed must
// be a Unicode one) and the empty desktop string; a session without caller
// rights fails the creation before anything runs. A job that cannot be made
// or handed to the creation fails it in the tunnel service (`failure` says
// so, nothing was created); in the user's process it is logged as a WARNING
// and the child runs without one (`job` empty). With `inheritHandles` TRUE,
// a non-empty `inheritOnly` is the whole list of handles the child inherits
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). `startup` is read, never changed.
struct ChildCreation {
  bool ok = false;
  DWORD error = 0;
  std::string failure;
  morvane::UniqueHandle process, thread, job;
  DWORD pid = 0;
};
ChildCreation CreateChild(morvane::ChildRights rights, const std::filesystem::path& executable,
                          std::wstring& commandLine, BOOL inheritHandles, DWORD flags,
                          void* environment, const std::wstring& workDir, STARTUPINFOW* startup,
                          const std::vector<HANDLE>& inheritOnly = {});

// How a child was started, as the launch saw it. A world that cannot read a
// child's token back (Wine) learns it here.
struct ChildStartRecord {
  std::string program;         // file name of the executable, UTF-8
  std::string first_argument;  // first word after it (empty when none)
  morvane::ChildRights rights = morvane::ChildRights::kEngine;
  // In its job from its creation on: IsProcessInJob, read as soon as the
  // creation returned and before anything else was done to the child, found
  // it there.
  bool suspended_into_job = false;
  // Restricted rights: the process the child's token was made from, and the
  // session set on it.
  DWORD token_source_pid = 0;
  DWORD token_session = 0;
  bool desktop_given = false;  // lpDesktop was set; `desktop` is its text
  std::string desktop;
  // Restricted rights: the environment block it was given.
  std::wstring environment;
};
using ChildStartObserver = void (*)(const ChildStartRecord& record);
// Test set-up only: called after every successful creation; nullptr: none.
void SetChildStartObserverForTesting(ChildStartObserver observer);

// The command line of a launch, in UTF-8: the executable in double quotes,
// then a blank and the arguments when there are any.
std::string BuildChildCommandLine(const std::filesystem::path& executable,
                                  const std::string& arguments);

// Starts the child hidden (CREATE_NO_WINDOW, SW_HIDE), standard input the
// engine's own when that handle is inheritable, else none. On success the
// record holds process_, thread_ and the read ends; on failure it is left
// empty and no handle of the attempt stays open. `record` must be empty.
ChildLaunchResult LaunchChildWithPipes(const ChildLaunchOptions& options, ChildProcess& record);

// A short run to its end with its output collected.
struct CapturedRun {
  bool started = false;
  bool timed_out = false;
  DWORD exit_code = 1;
  DWORD error = 0;     // GetLastError of a failed creation
  std::string output;  // standard output and standard error together
};

// Starts the child as LaunchChildWithPipes does, standard error merged into
// standard output, and reads what it writes until it ends; after `timeoutMs`
// it is terminated and what it wrote so far is kept.
CapturedRun RunCaptured(ChildLaunchOptions options, uint32_t timeoutMs);

// Held by every creation of a child that inherits handles; see above.
std::mutex& ChildCreationMutex();

// Reads `pipe` in chunks of up to 4096 bytes until the pipe breaks or a read
// returns nothing, hands each chunk (up to its first NUL byte) to `onChunk`,
// then closes the handle. Exceptions of `onChunk` are swallowed.
void ReadPipeChunks(HANDLE pipe, const std::function<void(const std::string& chunk)>& onChunk);

// Gives the read end in `field` to a detached thread running
// reader(handle, tag) and sets `field` to null; nothing when it is not held.
// The reader owns the handle from then on and closes it.
using ChildOutputReader = void (*)(HANDLE pipe, std::string tag);
void HandOffToReader(HANDLE& field, const std::string& tag, ChildOutputReader reader);
// The same with a reader that is handed the handle alone.
void HandOffToReader(HANDLE& field, std::function<void(HANDLE pipe)> reader);

// The child's environment block: `base` (a block of NUL-terminated
// "NAME=value" entries ending in an empty one) with `overrides` set. Names
// compare without regard to case; a replaced entry keeps its place, new ones
// are appended. Entries of the drive form "=C:=C:\..." are kept as they are.
std::wstring BuildEnvironmentBlock(const std::wstring& base,
                                   const std::vector<std::pair<std::string, std::string>>& overrides);
