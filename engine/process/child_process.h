// Long-running child processes, hidden commands, and the end of stray copies
// of our external programs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// One started child process. Owns the handles it holds; its owner serialises
// every use of it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Graceful end: up to 1500 ms for the child to exit, then TerminateProcess.
  void Close();
  // Hard end: TerminateProcess at once, a short wait, handles closed.
  void Terminate();
  bool IsAlive() const;

  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  HANDLE stdout_read_ = nullptr;
  HANDLE stderr_read_ = nullptr;
};

// Runs "cmd.exe /C <command>" hidden; true when it ended within timeoutMs with exit code 0.
bool RunHiddenCommand(const std::string& command, uint32_t timeoutMs, bool logNonZeroExit);

// Ends every xray.exe and tun2socks.exe whose image lies under the host program's folder.
void TerminateStaleProcesses();
