// The job every child runs in: what it is, that it takes the child with it,
// and what happens when it cannot be made.
#include <gtest/gtest.h>

#include <windows.h>

#include "engine/process/child_job.h"
#include "engine/process/child_launch.h"
#include "tests/process/caller_rights_fixture.h"
#include "tests/process/copy_double.h"
#include "tests/process/wine_launch.h"
#include "tests/support/test_support.h"

using namespace morvane::test;
namespace fs = std::filesystem;

namespace {

bool RecordSays(const fs::path& record, const std::string& line) {
  for (int i = 0; i < 200; ++i) {
    for (const std::string& l : SplitLines(ReadFileBytes(record)))
      if (l == line) return true;
    Sleep(25);
  }
  return false;
}

// The tun2socks double, which writes "running" to its record and stays; a
// restricted one with the session rights of this process as the caller.
struct Launch {
  ScopedTempDir dir{"job"};
  ChildLaunchOptions options;
  ChildProcess record;
  fs::path recordPath = dir.path() / L"record.txt";
  std::unique_ptr<SessionRightsForTest> session;
  explicit Launch(morvane::ChildRights rights) {
    WriteFileBytes(dir.path() / L"script.txt", "");
    options.executable = Tun2SocksDouble();
    options.rights = rights;
    options.environment = {
        {"MORVANE_TUN2SOCKS_SCRIPT", Narrow((dir.path() / L"script.txt").wstring())},
        {"MORVANE_TUN2SOCKS_RECORD", Narrow(recordPath.wstring())}};
    if (rights == morvane::ChildRights::kLowRestricted)
      session = std::make_unique<SessionRightsForTest>(options.environment);
  }
  ~Launch() { record.Terminate(); }
};

std::vector<ChildStartRecord> g_starts;
void RecordStart(const ChildStartRecord& r) { g_starts.push_back(r); }

const char* Name(morvane::ChildRights r) {
  return r == morvane::ChildRights::kEngine ? "engine" : "restricted";
}

}  // namespace

TEST(ChildJob, RuleByHostAndRights) {
  using morvane::ChildJobRule;
  using morvane::ChildRights;
  struct Case {
    ChildRights rights;
    bool service;
    ChildJobRule rule;
  } cases[] = {
      {ChildRights::kEngine, false, ChildJobRule::kBestEffort},  // the user's own process
      {ChildRights::kEngine, true, ChildJobRule::kRequired},     // tun2socks of the service
      {ChildRights::kLowRestricted, false, ChildJobRule::kRequired},
      {ChildRights::kLowRestricted, true, ChildJobRule::kRequired},
  };
  for (const Case& c : cases)
    EXPECT_EQ(morvane::ChildJobRuleFor(c.rights, c.service), c.rule) << Name(c.rights) << " " << c.service;
}

// With either rights the child is created inside a job of its own (it is in
// the job before anything else is done to it, so a parent that dies at any
// moment leaves no child outside it), which only this process holds (no
// child inherits the handle) and which ends the child when it closes: as
// Windows closes it when this process ends, however it ends.
TEST(ChildJob, EveryChildRunsInAJobThatEndsItWhenItCloses) {
  for (morvane::ChildRights rights : {morvane::ChildRights::kEngine, morvane::ChildRights::kLowRestricted}) {
    SCOPED_TRACE(Name(rights));
    g_starts.clear();
    SetChildStartObserverForTesting(RecordStart);
    Launch l(rights);
    ChildLaunchResult r = LaunchChild(l.options, l.record);
    SetChildStartObserverForTesting(nullptr);
    ASSERT_TRUE(r.started) << r.error << " " << r.failure;
    ASSERT_NE(l.record.job_, nullptr);
    BOOL inJob = FALSE;
    EXPECT_TRUE(IsProcessInJob(l.record.process_, l.record.job_, &inJob));
    EXPECT_TRUE(inJob);
    ASSERT_EQ(g_starts.size(), 1u);
    EXPECT_TRUE(g_starts[0].suspended_into_job) << "not in its job when it was created";
    DWORD handleFlags = 0;
    ASSERT_TRUE(GetHandleInformation(l.record.job_, &handleFlags));
    EXPECT_EQ(handleFlags & HANDLE_FLAG_INHERIT, 0u) << "a child could keep its own job alive";
    ASSERT_TRUE(RecordSays(l.recordPath, "running")) << "resumed in its job";

    CloseHandle(l.record.job_);
    l.record.job_ = nullptr;
    EXPECT_EQ(WaitForSingleObject(l.record.process_, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the child outlived its job";
  }
}

namespace {

std::string g_fail;  // the job call that fails: "create", "limit" or "attribute"

HANDLE WINAPI FakeCreateJob(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) {
  if (g_fail == "create") {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return CreateJobObjectW(attributes, name);
}

BOOL WINAPI FakeLimitJob(HANDLE job, JOBOBJECTINFOCLASS cls, LPVOID info, DWORD length) {
  if (g_fail == "limit") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return SetInformationJobObject(job, cls, info, length);
}

BOOL WINAPI FakeJobAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute,
                             PVOID value, SIZE_T size, PVOID previous, PSIZE_T returned) {
  if (g_fail == "attribute") {
    SetLastError(ERROR_NOT_SUPPORTED);  // as a system before Windows 10 answers
    return FALSE;
  }
  return UpdateProcThreadAttribute(list, flags, attribute, value, size, previous, returned);
}

const morvane::JobCalls kFakeJobCalls = {FakeCreateJob, FakeLimitJob, FakeJobAttribute};

}  // namespace

// In the user's process a child whose job cannot be made runs without it, and
// the log says so; where the job is required (here the restricted child) no
// child is left and nothing of it ran.
TEST(ChildJob, AJobThatCannotBeMade) {
  struct Case {
    const char* fail;
    DWORD error;
  } cases[] = {{"create", ERROR_ACCESS_DENIED}, {"limit", ERROR_INVALID_PARAMETER}, {"attribute", ERROR_NOT_SUPPORTED}};
  for (const Case& c : cases) {
    for (morvane::ChildRights rights : {morvane::ChildRights::kEngine, morvane::ChildRights::kLowRestricted}) {
      SCOPED_TRACE(std::string(c.fail) + " " + Name(rights));
      const std::string code = "(err=" + std::to_string(c.error) + ")";
      g_fail = c.fail;
      g_starts.clear();
      LogWatch log;
      Launch l(rights);
      morvane::SetJobCallsForTesting(&kFakeJobCalls);
      SetChildStartObserverForTesting(RecordStart);
      ChildLaunchResult r = LaunchChild(l.options, l.record);
      SetChildStartObserverForTesting(nullptr);
      morvane::SetJobCallsForTesting(nullptr);
      EXPECT_EQ(l.record.job_, nullptr);
      if (rights == morvane::ChildRights::kEngine) {
        ASSERT_TRUE(r.started) << r.error << " " << r.failure;
        EXPECT_TRUE(r.failure.empty()) << r.failure;
        EXPECT_TRUE(RecordSays(l.recordPath, "running")) << "resumed without a job";
        EXPECT_TRUE(log.Contains("WARNING: tun2socks.exe runs without a job of its own " + code +
                                 "; it may outlive this process"));
        ASSERT_EQ(g_starts.size(), 1u);
        EXPECT_FALSE(g_starts[0].suspended_into_job);
      } else {
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.failure, "Could not put tun2socks.exe in its job " + code);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(l.record.process_, nullptr);
        EXPECT_TRUE(g_starts.empty());
        EXPECT_FALSE(fs::exists(l.recordPath)) << "the program ran";
      }
    }
  }
  g_fail.clear();
}

TEST(ChildJob, OnlyAnInternalErrorOfTheCreationIsTriedAgain) {
  struct Row {
    DWORD error;
    int attemptsMade;
    bool again;
  } rows[] = {
      {ERROR_INTERNAL_ERROR, 0, true},  {ERROR_INTERNAL_ERROR, 1, true},
      {ERROR_INTERNAL_ERROR, 2, false}, {ERROR_FILE_NOT_FOUND, 0, false},
      {ERROR_ACCESS_DENIED, 0, false},  {ERROR_NOT_ENOUGH_MEMORY, 0, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(morvane::ChildCreationWorthAnotherTry(r.error, r.attemptsMade), r.again)
        << "error " << r.error << " after " << r.attemptsMade << " attempt(s)";
}
