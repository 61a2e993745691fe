// Interim bodies; the full behaviour replaces these.
#include "engine/process/child_process.h"

ChildProcess::~ChildProcess() { Close(); }

void ChildProcess::Close() {
  auto held = [](HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; };
  if (process_) {
    if (held(process_)) {
      if (WaitForSingleObject(process_, 1500) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 0);
        WaitForSingleObject(process_, 3000);
      }
      CloseHandle(process_);
    }
    if (held(thread_)) CloseHandle(thread_);
    process_ = nullptr;
    thread_ = nullptr;
  }
  for (HANDLE* h : {&stdout_read_, &stderr_read_}) {
    if (*h) {
      if (held(*h)) CloseHandle(*h);
      *h = nullptr;
    }
  }
}

void ChildProcess::Terminate() { Close(); }

bool ChildProcess::IsAlive() const {
  DWORD code = 0;
  return process_ && process_ != INVALID_HANDLE_VALUE && GetExitCodeProcess(process_, &code) &&
         code == STILL_ACTIVE;
}

bool RunHiddenCommand(const std::string&, uint32_t, bool) { return false; }

void TerminateStaleProcesses() {}
