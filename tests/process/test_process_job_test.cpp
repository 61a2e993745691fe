// The test world itself: a test program that ends without its destructors (a
// crash, ctest ending it at its time-out) takes the processes it started to
// run until killed (EndWithThisProcess) with it, so no squatter of it holds
// the pipe's name for the tests that come after it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tests/support/test_support.h"

namespace mt = morvane::test;

namespace {

const wchar_t kRole[] = L"MORVANE_TEST_PROCESS_JOB_ROLE";

std::wstring Role() {
  wchar_t buf[16] = {};
  const DWORD n = GetEnvironmentVariableW(kRole, buf, 16);
  return n > 0 && n < 16 ? std::wstring(buf, n) : std::wstring();
}

// This program again, running only this test, in `role`; with `ownJob`, in
// the job that ends it with this process.
PROCESS_INFORMATION StartSelf(const wchar_t* role, bool ownJob) {
  wchar_t exe[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH * 2);
  std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_filter=TestProcessJob.*";
  SetEnvironmentVariableW(kRole, role);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi)) {
    pi = PROCESS_INFORMATION{};
  } else {
    if (ownJob) mt::EndWithThisProcess(pi.hProcess);
    ResumeThread(pi.hThread);
  }
  SetEnvironmentVariableW(kRole, nullptr);
  return pi;
}

}  // namespace

TEST(TestProcessJob, ASquatterEndsWithATestProcessThatDies) {
  const std::wstring pidFile = (mt::PrivateTempDir() / L"test_process_job_child.txt").wstring();
  const std::wstring role = Role();
  if (role == L"child") {
    Sleep(INFINITE);  // as a squatter does: runs until something ends it
  }
  if (role == L"parent") {
    // Starts a child that would run for ever, as a squatter does, then dies
    // on the spot.
    PROCESS_INFORMATION child = StartSelf(L"child", true);
    mt::WriteFileBytes(pidFile, std::to_string(child.dwProcessId));
    TerminateProcess(GetCurrentProcess(), 7);
  }

  DeleteFileW(pidFile.c_str());
  PROCESS_INFORMATION parent = StartSelf(L"parent", false);
  ASSERT_NE(parent.hProcess, nullptr);
  ASSERT_EQ(WaitForSingleObject(parent.hProcess, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(parent.hThread);
  CloseHandle(parent.hProcess);
  const std::string pid = mt::ReadFileBytes(pidFile);
  ASSERT_FALSE(pid.empty()) << "the parent started no child";
  HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                             static_cast<DWORD>(std::stoul(pid)));
  if (!child) return;  // already gone
  // An id given again to another program since is not the child's.
  wchar_t image[MAX_PATH * 2] = {}, self[MAX_PATH * 2] = {};
  DWORD size = MAX_PATH * 2;
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  if (!QueryFullProcessImageNameW(child, 0, image, &size) || _wcsicmp(image, self) != 0) {
    CloseHandle(child);
    return;
  }
  const bool ended = WaitForSingleObject(child, 10000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(child, 1);
  CloseHandle(child);
  EXPECT_TRUE(ended) << "a child outlived the test process that started it";
}
