// The pipe's one instance as callers meet it: a program elsewhere that keeps
// trying to take the name, a crowd of refused callers and the pause they
// earn, and callers that trickle their requests.
#include <gtest/gtest.h>

#include <thread>

#include "tests/service_live/live_fixture.h"

namespace live {
namespace {

using namespace std::chrono_literals;

fs::path ForeignFolder() {
  const fs::path folder = mt::ExeDir() / "foreign";
  mt::CopyFileTo(mt::FakesDir() / mt::kServiceClientExe, folder / mt::kServiceClientExe);
  return folder;
}

// A plain client that waits for a busy instance and gives up on a missing name.
const wchar_t kWaitingPing[] = L"--raw --wait 30000 ping";

// Tries to create "\\.\pipe\MorvaneTunnel" every few milliseconds from a
// folder of its own until it is killed.
class Squatter {
 public:
  Squatter() {
    const fs::path folder = mt::ExeDir() / "squat";
    mt::CopyFileTo(mt::FakesDir() / L"pipe_squatter.exe", folder / L"pipe_squatter.exe");
    record_ = folder / "record.txt";
    std::error_code ec;
    fs::remove(record_, ec);
    std::wstring command = L"\"" + (folder / L"pipe_squatter.exe").wstring() + L"\" --every 5 --record \"" +
                           record_.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // It runs until it is killed: in this process's job, so that it ends with it.
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                        nullptr, &si, &pi_)) {
      pi_ = PROCESS_INFORMATION{};
      return;
    }
    mt::EndWithThisProcess(pi_.hProcess);
    ResumeThread(pi_.hThread);
  }
  ~Squatter() {
    if (!pi_.hProcess) return;
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  bool running() const { return pi_.hProcess && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }
  // Whether it ever held the name.
  bool tookTheName() const { return mt::ReadFileBytes(record_).find("ready") != std::string::npos; }

 private:
  fs::path record_;
  PROCESS_INFORMATION pi_{};
};

TEST_F(ServiceLiveTest, PipeNameStaysTheServicesWhileASquatterKeepsTrying) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  const fs::path foreign = ForeignFolder();
  const std::string servicePid = std::to_string(service_->ProcessId());
  mt::LogWatch log;
  Squatter squatter;
  ASSERT_TRUE(squatter.running());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Refused callers earn the service's pauses, the moments a name let go
    // of would be taken in; callers in the service's folder ask meanwhile.
    std::vector<std::string> refused;
    std::thread crowd([&] { refused = RunClientsAtOnce(foreign, kWaitingPing, 20); });
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(RunClient(Program(), std::wstring(kWaitingPing) + L" --show-server").line,
                "OK OK server=" + servicePid)
          << "request " << i;
    }
    crowd.join();
    for (const std::string& line : refused) EXPECT_EQ(line, "NOREPLY");
  }
  EXPECT_EQ(RunClient(Program(), L"ping").line, "OK");
  EXPECT_TRUE(squatter.running());
  EXPECT_FALSE(squatter.tookTheName()) << "another program created the service's pipe";
  EXPECT_FALSE(log.Contains("CreateNamedPipe failed"));
}

// The throttle judged by what the server decided: every refusal is logged,
// and from the seventh in a window on each one pauses the pipe thread, with
// the instance held; served callers earn no pause at all.
TEST_F(ServiceLiveTest, RefusedCallersAtOnceEarnPausesServedOnesNone) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  const fs::path foreign = ForeignFolder();
  constexpr int kCallers = 20;
  const std::string refusal = "IPC reject: caller outside install directory";
  const std::string pause = "IPC reject: pipe paused ";
  {
    mt::LogWatch log;
    const std::vector<std::string> served = RunClientsAtOnce(Program(), kWaitingPing, kCallers);
    for (const std::string& line : served) EXPECT_EQ(line, "OK OK");
    EXPECT_EQ(log.Matching({"IPC ping"}).size(), static_cast<size_t>(kCallers));
    EXPECT_EQ(log.Matching({"IPC reject"}), std::vector<std::string>()) << "served callers were refused or paused";
  }
  {
    mt::LogWatch log;
    const std::vector<std::string> refused = RunClientsAtOnce(foreign, kWaitingPing, kCallers);
    // Each waited through the pauses of the ones before it, none found the pipe gone.
    for (const std::string& line : refused) EXPECT_EQ(line, "NOREPLY");
    EXPECT_EQ(log.Matching({refusal}).size(), static_cast<size_t>(kCallers));
    EXPECT_FALSE(log.Contains("IPC ping"));
    const std::vector<std::string> pauses = log.Matching({pause});
    ASSERT_FALSE(pauses.empty()) << "refused callers are not slowed down";
    // (A loaded machine may start the callers so slowly that a window ends
    // among them; each window's first pause is the seventh refusal's.)
    EXPECT_EQ(pauses.front(), pause + "40ms after refusal 7 within 5000ms");
    for (const std::string& line : pauses) std::printf("%s\n", line.c_str());
  }
  // The pause holds the instance; the service's own callers are served after it.
  EXPECT_TRUE(WaitFor([] { return RunClient(Program(), L"ping").line == "OK"; }, 20s));
}

// Each byte of these comes well inside a second of the one before it, so a
// limit given afresh to every byte would serve them all.
TEST_F(ServiceLiveTest, RequestTrickledByteByByteIsDroppedWithinTheServerLimit) {
  ASSERT_TRUE(service_->StartAndWaitRunning());
  const struct Row {
    const char* name;
    const wchar_t* args;
    const char* timeOut;
  } rows[] = {
      // 4 bytes 1000 ms apart take 3 s; the word gets 1.5 s from the connect.
      {"command word", L"drip-word 1000", "IPC: ReadExact timed out after 1500ms"},
      // 60 bytes 300 ms apart would take 18 s; the request gets 8 s from the connect.
      {"payload", L"drip 60 300", "IPC: ReadExact timed out after 8000ms"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    mt::LogWatch log;
    const ClientResult drip = RunClient(Program(), r.args, 60000);
    EXPECT_EQ(drip.line.rfind("DROPPED ", 0), 0u) << drip.line;
    EXPECT_TRUE(log.Contains(r.timeOut));
    EXPECT_FALSE(log.Contains("IPC ping")) << "the trickled request was served";
    // The instance serves the next client.
    EXPECT_EQ(RunClient(Program(), L"ping").line, "OK");
  }
}

}  // namespace
}  // namespace live
