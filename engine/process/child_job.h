// The job every child of a session runs in.
//
// Whatever starts a child (xray.exe and tun2socks.exe of a session, the
// configuration test, proxy mode's Xray, a delay test's Xray, the API and
// version queries, and the hidden commands with cmd.exe and what it runs) makes
// the job first and creates the child inside it
// (PROC_THREAD_ATTRIBUTE_JOB_LIST), suspended until the rest is set. The job
// ends its processes when its last handle closes
// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE). Only the starting process holds that
// handle, and Windows closes it when that process ends, however it ends: an
// ExitProcess, a crash or a kill takes the children with it, so no tunnel
// keeps routing and no command goes on changing the network without a
// process to show it or stop it. There is no moment at which a child exists
// outside its job. The handle is never inheritable, so a child cannot keep
// its own job alive.
//
// In the user's process a job that cannot be made is logged and the child
// runs without it; in the tunnel service the start fails instead.
#pragma once

#include <windows.h>

#include <string>

#include "engine/common/win_handle.h"
#include "engine/process/child_token.h"

// Windows 10 and later; mingw-w64 defines it only for _WIN32_WINNT 0x0A00.
#ifndef PROC_THREAD_ATTRIBUTE_JOB_LIST
#define PROC_THREAD_ATTRIBUTE_JOB_LIST 0x0002000D
#endif

namespace morvane {

enum class ChildJobRule {
  kRequired,   // no job, no child
  kBestEffort  // no job: logged, the child runs all the same
};

// The rule for a child with `rights` started by the tunnel service
// (`hostedByService`) or by the user's own process.
ChildJobRule ChildJobRuleFor(ChildRights rights, bool hostedByService);

// The Win32 calls that make the job and hand it to a creation, one table so
// that a test can make a step fail. The real table holds the system's
// functions.
struct JobCalls {
  HANDLE(WINAPI* create_job_object)(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name);
  BOOL(WINAPI* set_information_job_object)(HANDLE job, JOBOBJECTINFOCLASS cls, LPVOID info,
                                           DWORD length);
  // UpdateProcThreadAttribute, asked only for PROC_THREAD_ATTRIBUTE_JOB_LIST.
  BOOL(WINAPI* update_proc_thread_attribute)(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                             DWORD_PTR attribute, PVOID value, SIZE_T size,
                                             PVOID previous, PSIZE_T returned);
};
const JobCalls& RealJobCalls();
// Test set-up only: nullptr restores the system's calls.
void SetJobCallsForTesting(const JobCalls* calls);

// A new, unnamed, non-inheritable job that ends its processes when its last
// handle closes, still empty. Empty on failure, `error` set to the Win32
// error of the step that failed.
UniqueHandle MakeKillOnCloseJob(DWORD* error);

// Puts the job `*job` in `list`, so that the creation given the list creates
// its child inside that job. `*job` is read by the creation, not here: it
// must stay in place until the list is deleted. False with `error` set when
// the list does not take it (a system before Windows 10).
bool AddJobToAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, HANDLE* job, DWORD* error);

// A creation that failed with ERROR_INTERNAL_ERROR created nothing and may go
// through when made again (a loaded machine); it is made at most three times.
// Every other failure is final.
bool ChildCreationWorthAnotherTry(DWORD error, int attemptsMade);

}  // namespace morvane
