// A start the service cannot give the caller's rights to: no session, and no
// Xray started with any other rights.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "engine/common/win_handle.h"
#include "engine/process/child_launch.h"
#include "engine/process/child_token.h"
#include "service/dispatcher.h"

namespace {

HANDLE g_opened_from = nullptr;
int g_child_starts = 0;

BOOL WINAPI DenyOpen(HANDLE process, DWORD, PHANDLE) {
  g_opened_from = process;
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

void CountStart(const ChildStartRecord&) { ++g_child_starts; }

TEST(CallerRightsDispatch, StartFailsWhenTheCallersTokenCannotBeOpened) {
  morvane::TokenCalls denied = morvane::RealTokenCalls();
  denied.open_process_token = DenyOpen;
  morvane::SetTokenCallsForTesting(&denied);
  SetChildStartObserverForTesting(CountStart);
  // The caller as the pipe server holds it.
  morvane::UniqueHandle caller(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
  ASSERT_TRUE(caller);
  std::vector<std::string> log;
  std::string reply;
  DispatchCommandWith(ServiceEngineFor(caller.get()), 2,
                      "0\n{\"inbounds\":[{\"port\":1080,\"listen\":\"127.0.0.1\",\"protocol\":\"socks\"}],"
                      "\"outbounds\":[{\"protocol\":\"freedom\"}]}",
                      &reply, [&](const std::string& line) { log.push_back(line); });
  SetChildStartObserverForTesting(nullptr);
  morvane::SetTokenCallsForTesting(nullptr);
  EXPECT_EQ(g_opened_from, caller.get()) << "the token asked for is the caller's";
  EXPECT_EQ(reply,
            "ERR:The service could not take the caller's rights for Xray: OpenProcessToken failed (err=5)");
  EXPECT_EQ(g_child_starts, 0) << "nothing ran";
  EXPECT_EQ(morvane::SessionCallerRights(), nullptr);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(),
            "IPC start failed: The service could not take the caller's rights for Xray: OpenProcessToken "
            "failed (err=5)");
}

}  // namespace
