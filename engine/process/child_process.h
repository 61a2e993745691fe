// Long-running child processes, hidden commands, and the end of stray copies
// of our external programs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// One started child process. Owns the handles it holds; its owner serialises
// every use of it. Null and INVALID_HANDLE_VALUE count as "not held"; every
// operation that closes a handle also sets its field to null.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Graceful end: up to 1500 ms for the child to exit, then TerminateProcess
  // with exit code 0 and up to 3000 ms more; all handles closed.
  void Close();
  // Hard end: TerminateProcess with exit code 0 at once, up to 80 ms of
  // waiting, all handles closed.
  void Terminate();
  bool IsAlive() const;

  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  HANDLE stdout_read_ = nullptr;
  HANDLE stderr_read_ = nullptr;
  // The child's own job: its processes end when this handle closes, here or
  // with the process that holds it. Null when none could be made.
  HANDLE job_ = nullptr;

 private:
  void EndProcess(bool graceful);
};

// Runs "cmd.exe /C <command>" hidden, cmd.exe taken from the system folder
// and started in EngineSystemFolder(), created inside a job of its own that
// ends with this process (CreateChild); true when it ended within timeoutMs
// with exit code 0. A time-out ends the whole job (cmd and every program it
// started) and logs "CMD timeout: ". The command is
// UTF-8; quoting and checking the values in it are the caller's.
bool RunHiddenCommand(const std::string& command, uint32_t timeoutMs, bool logNonZeroExit);

// Full path of cmd.exe in the system folder (empty when it cannot be read).
std::wstring SystemCmdPath();

// The folder every hidden command starts in, and where the engine takes the
// system's console programs from (ipconfig): the system folder, unless a test
// pointed it at a folder of doubles.
std::wstring EngineSystemFolder();
// Test set-up only, like the network call tables: an empty text restores the
// system folder.
void SetSystemFolderForTesting(const std::wstring& folder);
// Test set-up only: hidden commands wait at least `floorMs` before their
// time-out ends them (0: the callers' time-outs as given). The command
// doubles of the simulated network run under Wine, on a shared machine, many
// times slower than the system's programs; since a time-out ends the whole
// tree, a double cut off mid-change would fail a test for its own slowness.
void SetHiddenCommandTimeoutFloorForTesting(uint32_t floorMs);

// Ends every xray.exe and tun2socks.exe whose image lies under the host program's folder.
void TerminateStaleProcesses();

// The decisions of TerminateStaleProcesses, as plain functions.
// Whether a process's file name is one of ours (any case).
bool IsStrayProgramName(const std::wstring& exeFileName);
// The lower-cased folder of a program path, with its trailing separator;
// empty when the path holds no separator.
std::wstring StrayFolderPrefix(const std::wstring& programPath);
// Whether the image path lies in that folder or below it.
bool ImageIsUnderFolder(const std::wstring& imagePath, const std::wstring& folderPrefix);
