// The job every child of a session runs in.
//
// Whatever starts xray.exe or tun2socks.exe (the session's children, the
// configuration test, proxy mode's Xray, a delay test's Xray, the API and
// version queries) puts the child, still suspended, into a job of its own
// that ends its processes when the job's last handle closes
// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE). Only the starting process holds that
// handle, and Windows closes it when that process ends, however it ends: an
// ExitProcess, a crash or a kill takes the children with it, so no tunnel
// keeps routing without a process to show it or stop it. The handle is never
// inheritable, so a child cannot keep its own job alive.
//
// In the user's process a job that cannot be made is logged and the child
// runs without it; in the tunnel service the start fails instead.
#pragma once

#include <windows.h>

#include <string>

#include "engine/common/win_handle.h"
#include "engine/process/child_token.h"

namespace morvane {

enum class ChildJobRule {
  kRequired,   // no job, no child
  kBestEffort  // no job: logged, the child runs all the same
};

// The rule for a child with `rights` started by the tunnel service
// (`hostedByService`) or by the user's own process.
ChildJobRule ChildJobRuleFor(ChildRights rights, bool hostedByService);

// The Win32 calls that make the job, one table so that a test can make a
// step fail. The real table holds the system's functions.
struct JobCalls {
  HANDLE(WINAPI* create_job_object)(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name);
  BOOL(WINAPI* set_information_job_object)(HANDLE job, JOBOBJECTINFOCLASS cls, LPVOID info,
                                           DWORD length);
  BOOL(WINAPI* assign_process_to_job_object)(HANDLE job, HANDLE process);
};
const JobCalls& RealJobCalls();
// Test set-up only: nullptr restores the system's calls.
void SetJobCallsForTesting(const JobCalls* calls);

// A new, unnamed, non-inheritable job that ends its processes when its last
// handle closes, holding `process`. Empty on failure, `error` set to the
// Win32 error of the step that failed.
UniqueHandle PutInKillOnCloseJob(HANDLE process, DWORD* error);

}  // namespace morvane
