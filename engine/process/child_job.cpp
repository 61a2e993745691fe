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
                                 &AssignProcessToJobObject};
  return calls;
}

namespace {
std::atomic<const JobCalls*> g_job_calls{nullptr};
}  // namespace

void SetJobCallsForTesting(const JobCalls* calls) { g_job_calls = calls; }

UniqueHandle PutInKillOnCloseJob(HANDLE process, DWORD* error) {
  const JobCalls* table = g_job_calls.load();
  const JobCalls& calls = table ? *table : RealJobCalls();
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
  if (!calls.assign_process_to_job_object(job.get(), process)) {
    *error = GetLastError();
    return UniqueHandle();
  }
  return job;
}

}  // namespace morvane
