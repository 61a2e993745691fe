#include "engine/process/child_job.h"

#include <atomic>

namespace morvane {

ChildJobRule ChildJobRuleFor(ChildRights rights, bool hostedByService) {
  // A restricted child only ever runs for the service; its job is part of
  // what keeps it apart.
  if (hostedByService || rights == ChildRights::kLowRestricted) return ChildJobRule::kRequired;
  return ChildJobRule::kBestEffort;
}

const JobCalls& RealJobCalls() {
  static const JobCalls calls = {&CreateJobObjectW, &SetInformationJobObject,
                                 &UpdateProcThreadAttribute};
  return calls;
}

namespace {
std::atomic<const JobCalls*> g_job_calls{nullptr};

const JobCalls& Calls() {
  const JobCalls* table = g_job_calls.load();
  return table ? *table : RealJobCalls();
}
}  // namespace

void SetJobCallsForTesting(const JobCalls* calls) { g_job_calls = calls; }

UniqueHandle MakeKillOnCloseJob(DWORD* error) {
  const JobCalls& calls = Calls();
  DWORD local = 0;
  if (!error) error = &local;
  *error = 0;
  // No security attributes: the handle is not inheritable.
  UniqueHandle job(calls.create_job_object(nullptr, nullptr));
  if (!job) {
    *error = GetLastError();
    return UniqueHandle();
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!calls.set_information_job_object(job.get(), JobObjectExtendedLimitInformation, &limits,
                                         sizeof(limits))) {
    *error = GetLastError();
    return UniqueHandle();
  }
  return job;
}

bool AddJobToAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, HANDLE* job, DWORD* error) {
  DWORD local = 0;
  if (!error) error = &local;
  *error = 0;
  if (!list || !job || !*job) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (!Calls().update_proc_thread_attribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job,
                                            sizeof(HANDLE), nullptr, nullptr)) {
    *error = GetLastError();
    if (*error == 0) *error = ERROR_NOT_SUPPORTED;
    return false;
  }
  return true;
}

bool ChildCreationWorthAnotherTry(DWORD error, int attemptsMade) {
  return error == ERROR_INTERNAL_ERROR && attemptsMade < 2;
}

}  // namespace morvane
