// Who the service answers, and what a caller cannot do to it: callers
// outside its folder, a caller that is gone before its request is served
// (before its command word is in, or after it handed its pipe to a program
// elsewhere), a client that never reads its reply, the owner of a session
// exiting, and a start that is being served when the service is told to stop.
#include <gtest/gtest.h>

#include "engine/common/text.h"
#include "ipc/service_handle.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/service_live/live_fixture.h"

namespace live {
namespace {

using namespace std::chrono_literals;

fs::path ClientCopy(const fs::path& folder) {
  mt::CopyFileTo(mt::FakesDir() / mt::kServiceClientExe, folder / mt::kServiceClientExe);
  return folder;
}

TEST_F(ServiceLiveTest, CallersOutsideTheServiceFolderGetNoReply) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  struct Row {
    const char* name;
    fs::path folder;
  } rows[] = {
      {"foreign folder", mt::ExeDir() / "foreign"},
      {"subfolder", Program() / "sub"},
      {"parent folder", mt::ExeDir()},
  };
  for (const Row& r : rows) {
    ClientCopy(r.folder);
    mt::LogWatch log;
    const ClientResult result = RunClient(r.folder, L"--raw ping");
    EXPECT_EQ(result.line, "NOREPLY") << r.name;
    EXPECT_TRUE(WaitFor([&] { return log.Contains("IPC reject: caller outside install directory"); }, 5s))
        << r.name;
    EXPECT_FALSE(log.Contains("IPC ping")) << r.name;
  }
  // A folder whose name differs only in letter case is the same folder.
  const std::wstring upper = ToUpperPath(Program());
  mt::ProcessResult same = mt::RunProcess(L"\"" + upper + L"\\" + mt::kServiceClientExe + L"\" --raw ping", 30000);
  EXPECT_EQ(mt::SplitLines(same.output).empty() ? "" : mt::SplitLines(same.output).front(), "OK OK");
  EXPECT_EQ(RunClient(Program(), L"ping").line, "OK");
}

TEST_F(ServiceLiveTest, CallerGoneBeforeItsCommandIsServedIsRefused) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  mt::LogWatch log;
  const ClientResult r = RunClient(Program(), L"word-then-exit");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_TRUE(WaitFor([&] { return log.Contains("IPC reject: caller process exited before command handled"); }, 10s));
  EXPECT_FALSE(log.Contains("IPC ping"));
  EXPECT_EQ(RunClient(Program(), L"ping").line, "OK");
}

// A client in the service's folder begins a start, hands its pipe to a
// program in another folder and is gone before that one writes the rest: the
// request is the other program's, and no rights are taken for it from the
// process that ended.
TEST_F(ServiceLiveTest, PipeHandedToAnotherProgramIsRefused) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  WriteSessionConfig();
  const fs::path other = ClientCopy(mt::ExeDir() / "foreign") / mt::kServiceClientExe;
  mt::LogWatch log;
  LingeringClient first(Program(), L"hand-over \"" + other.wstring() + L"\" start \"" + ConfigFile() + L"\"");
  // The command word is in and its caller passed the check again: it goes now.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("IPC server command 2 received"); }, 10s));
  first.Kill();
  EXPECT_EQ(first.Result(), "ERR The calling process has ended; the request was not served.");
  EXPECT_TRUE(log.Contains("IPC reject: caller process exited before its request was served"));
  EXPECT_FALSE(log.Contains("IPC start ("));
  EXPECT_EQ(RunClient(Program(), L"status").line, "OK running=0 tunnel=0 up=0 down=0") << "a session runs";
}

// The server's wait for a client to close after its reply, as the server
// decided it: about a second, as the threat model promises.
const char kCloseWaitRanOut[] = "IPC: CloseWait timed out after 1000ms";

TEST_F(ServiceLiveTest, ClientThatNeverReadsItsReplyDoesNotHoldThePipe) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  mt::LogWatch log;
  LingeringClient stuck(Program(), L"noread");
  ASSERT_TRUE(WaitFor([&] { return log.Contains("IPC ping"); }, 10s));
  EXPECT_TRUE(WaitFor([&] { return log.Contains(kCloseWaitRanOut); }, 30s))
      << "the server did not give up on the client within its close wait";
  bool answered = WaitFor([] { return RunClient(Program(), L"--raw ping", 20000).line == "OK OK"; }, 20s);
  EXPECT_TRUE(answered) << "a client that never reads its reply holds the pipe thread";
  stuck.Kill();
  EXPECT_TRUE(service_->StopAndWait(30000)) << "the service could not stop";
}

// A loaded machine: the client's read is waiting when the reply is written,
// and its thread then does not run until well after the server has given up
// on it and disconnected, which discards whatever the client had not yet
// received.
TEST_F(ServiceLiveTest, ClientWhoseThreadStallsWhileTheReplyIsWrittenGetsItWhole) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  const struct Row {
    const wchar_t* request;
    const char* result;
  } rows[] = {
      {L"ping", "OK OK"},
      {L"status", "OK OK running=0 tunnel=0 up=0 down=0"},
      {L"cmd 7", "ERR Unknown command."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(morvane::WideToUtf8(r.request));
    mt::LogWatch log;
    const ClientResult stalled = RunClient(Program(), std::wstring(L"--raw --stall 1500 ") + r.request);
    EXPECT_EQ(stalled.line, r.result);
    // Normally the disconnect comes while the client sleeps; a server slowed
    // down by the machine's load more than the client may see it close first.
    if (!log.Contains(kCloseWaitRanOut))
      std::printf("note: the client closed before the server gave up on it\n");
  }
}

TEST_F(ServiceLiveTest, OwnerExitStopsTheSessionOnlyWhenItIsTheLastOwner) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  const Snapshot before = Take();
  WriteSessionConfig();
  const std::wstring start = L"start \"" + ConfigFile() + L"\"";
  const std::string orphan = "UI process exited while tunnel up — stopping orphaned tunnel";
  auto running = [] { return RunClient(Program(), L"status").line.rfind("OK running=1", 0) == 0; };

  {  // The owner exits: the session stops within about a second.
    LingeringClient a(Program(), start);
    ASSERT_EQ(a.Result(), "OK");
    mt::LogWatch log;
    a.Kill();
    EXPECT_TRUE(WaitFor([&] { return log.Contains(orphan); }, 5s));
    // The flag drops as the stop begins; the teardown ends with this line.
    EXPECT_TRUE(WaitFor([&] { return log.Contains("Stop completed in "); }, 60s));
    EXPECT_FALSE(running());
  }
  {  // A stop first, then the owner's exit: no second stop.
    LingeringClient a(Program(), start);
    ASSERT_EQ(a.Result(), "OK");
    EXPECT_EQ(RunClient(Program(), L"stop").line, "OK");
    mt::LogWatch log;
    a.Kill();
    Sleep(2500);
    EXPECT_FALSE(log.Contains(orphan));
  }
  {  // A starts, B starts: B owns the session; a refused start keeps B.
    LingeringClient a(Program(), start);
    ASSERT_EQ(a.Result(), "OK");
    LingeringClient b(Program(), start);
    ASSERT_EQ(b.Result(), "OK");
    // (A start whose configuration the engine refuses stops the running
    // session first; an empty one is refused before the engine is asked.)
    LingeringClient c(Program(), L"--raw cmd 2");
    EXPECT_EQ(c.Result(), "ERR Missing VPN config.");
    mt::LogWatch log;
    a.Kill();
    c.Kill();
    Sleep(2500);
    EXPECT_FALSE(log.Contains(orphan)) << "an earlier owner or a refused start stopped the session";
    EXPECT_TRUE(running());
    b.Kill();
    EXPECT_TRUE(WaitFor([&] { return log.Contains(orphan); }, 5s));
    // The flag drops as the stop begins; the teardown ends with this line.
    EXPECT_TRUE(WaitFor([&] { return log.Contains("Stop completed in "); }, 60s));
    EXPECT_FALSE(running());
  }
  ExpectAsBefore(before, "owner sessions");
}

TEST_F(ServiceLiveTest, StopWhileAStartIsBeingServedStartsNoSession) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  const Snapshot before = Take();
  WriteSessionConfig();
  mt::LogWatch log;
  // The start's payload arrives only after the service was told to stop.
  LingeringClient slow(Program(), L"--raw start \"" + ConfigFile() + L"\" --payload-delay 3000");
  ASSERT_TRUE(WaitFor([&] { return log.Contains("IPC server command 2 received"); }, 10s));
  {
    morvane::ipc::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    morvane::ipc::UniqueServiceHandle svc(OpenServiceW(manager.get(), L"MorvaneTunnel", SERVICE_STOP));
    SERVICE_STATUS s{};
    ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &s));
  }
  EXPECT_EQ(slow.Result(), "ERR Tunnel service is stopping.");
  EXPECT_TRUE(service_->WaitForState(SERVICE_STOPPED, 60000));
  EXPECT_FALSE(log.Contains("IPC start accepted"));
  EXPECT_EQ(service_->Status().dwWin32ExitCode, 0u);
  ExpectAsBefore(before, "stopped while a start was served");
}

}  // namespace
}  // namespace live
