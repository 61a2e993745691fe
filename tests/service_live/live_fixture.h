// The tunnel service test build in Wine's real service manager, against the
// simulated network: a program folder with the service, the client program
// and the doubles; the probes' HTTP server; views of the machine that a
// session must leave as it found them.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/service_support/sim_service.h"
#include "tests/support/test_support.h"

namespace live {

namespace fs = std::filesystem;
namespace mt = morvane::test;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// What a session must leave as it found it.
struct Snapshot {
  std::string network;
  std::string policy;
  bool wfpEmpty = true;
  std::vector<std::string> temp;
  bool dnsBackup = false;
  bool smhnrBackup = false;
  bool routeRecord = false;
};

// The machine without what the connect gives its own adapter every time
// (up, metric 1, the tunnel's DNS).
std::string NetworkView(netsim::Machine m);
std::string PolicyValues();
void SetPolicyValues(const std::string& smhnr, const std::string& parallel);  // "absent" or a number

// The path with every letter in upper case (the same folder on Windows).
std::wstring ToUpperPath(const fs::path& p);

// A client process started from a folder.
struct ClientResult {
  DWORD exitCode = 0;
  std::string line;  // its first output line
};
ClientResult RunClient(const fs::path& folder, const std::wstring& args, DWORD timeoutMs = 60000);

// `count` clients with the same arguments started at once; their result
// lines, in start order ("timed out" for one still running after timeoutMs,
// "not started" for one that could not start).
std::vector<std::string> RunClientsAtOnce(const fs::path& folder, const std::wstring& args, int count,
                                          DWORD timeoutMs = 60000);

// A client that stays after its request until it is killed (its exit is the event).
class LingeringClient {
 public:
  LingeringClient(const fs::path& folder, const std::wstring& args);
  ~LingeringClient();
  LingeringClient(const LingeringClient&) = delete;
  LingeringClient& operator=(const LingeringClient&) = delete;
  // Waits for the request's result line.
  std::string Result(DWORD waitMs = 60000);
  void Kill();
  DWORD pid() const { return pi_.dwProcessId; }

 private:
  fs::path out_;
  PROCESS_INFORMATION pi_{};
};

class ServiceLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static fs::path Program() { return mt::ExeDir() / "prog"; }
  static fs::path ServiceTemp() { return mt::ExeDir() / "svc_tmp"; }
  static std::wstring ConfigFile() { return (mt::ExeDir() / "session.json").wstring(); }
  // A VPN configuration on a free SOCKS port; `fake`: a failure mode of the xray double.
  static std::string SessionConfig(const std::string& fake = "");
  static void WriteSessionConfig(const std::string& fake = "");

  Snapshot Take() const;
  // `crashed`: the view after a crash and the next start (the temporary
  // folder, swept by the next session, not compared).
  void ExpectAsBefore(const Snapshot& before, const std::string& label, bool crashed = false);
  // Every xray.exe, tun2socks.exe and command double of ours that still runs.
  static int EndStrayChildren();
  // Waits for "running=1 tunnel=1" from a client in the program folder.
  bool WaitTunnelReady(std::chrono::milliseconds limit = std::chrono::seconds(60));

  static netsim::SimSession* sim_;
  static mt::LoopbackHttpServer* http_;
  std::unique_ptr<mt::SimService> service_;
};

// The service's record of the children it started in this test, one line
// "<program> <first argument> <restricted|engine> <job|nojob> ..." each
// (tests/service_support/sim_service_main.cpp): every xray.exe in it had a
// token made from the process `callerPid` (the client that asked for the
// session), privilege-free and low, in the service's own session, the empty desktop
// string and the caller's environment block, in a job of its own, and each
// of `xrayRuns` (a first argument: "run", "-config", "api") was among them;
// and every OpenProcessToken of the token calls was asked for `callerPid`.
void ExpectXrayStartsRestricted(const std::vector<std::string>& xrayRuns, DWORD callerPid,
                                const std::string& label);

// The service's record of the temporary files it wrote, with the DACL each
// was created with (tests/service_support/sim_service_main.cpp): there is one
// whose name begins with `prefix`, and every such file's DACL is protected
// and holds exactly one entry for the caller (morvane::test::kSimCallerSid),
// allowed, not inherited and read only (FILE_GENERIC_READ): the caller's
// Xray reads the file, and nothing more.
void ExpectTempFilesReadableByTheCaller(const std::string& prefix, const std::string& label);

// Lines of the log, in order, that contain each of `expected` in turn.
void ExpectInOrder(const mt::LogWatch& log, const std::vector<std::string>& expected,
                   const std::string& label);

}  // namespace live
