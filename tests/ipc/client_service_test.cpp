// The client against real processes under Wine: the pipe-server double
// registered as "MorvaneTunnel", a squatter on the pipe name, a silent server,
// and a second client holding the session's client mutex.
#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/pipe_framing.h"
#include "ipc/pipe_protocol.h"
#include "ipc/vpn_ipc_client.h"
#include "tests/ipc/service_fixture.h"
#include "tests/support/test_support.h"

namespace {

using morvane::ipc::StatusPayload;
using morvane::ipc::VpnIpcClient;
using morvane::test::LogWatch;
using morvane::test::ScopedSquatter;
using morvane::test::ScopedTunnelService;

const char kConfig[] = "{\"outbounds\":[{\"protocol\":\"vless\"}]}";

// Holds "Local\Morvane_IpcClient" on a thread of its own, as another client would.
class MutexHolder {
 public:
  explicit MutexHolder(DWORD holdMs) {
    thread_ = std::thread([this, holdMs] {
      HANDLE m = CreateMutexW(nullptr, FALSE, morvane::ipc::kIpcClientMutexName);
      WaitForSingleObject(m, INFINITE);
      held_ = true;
      Sleep(holdMs);
      ReleaseMutex(m);
      CloseHandle(m);
    });
    while (!held_) Sleep(5);
  }
  ~MutexHolder() { thread_.join(); }

 private:
  std::atomic<bool> held_{false};
  std::thread thread_;
};

// Another client's request in flight on the one pipe instance, as a second
// process or another Windows session sends it (without this session's client
// mutex): the command word at once, the rest after holdMs, then the reply.
class InstanceHolder {
 public:
  explicit InstanceHolder(DWORD holdMs) {
    thread_ = std::thread([this, holdMs] {
      HANDLE pipe = INVALID_HANDLE_VALUE;
      for (int i = 0; i < 500 && pipe == INVALID_HANDLE_VALUE; ++i) {
        pipe = CreateFileW(morvane::ipc::kPipeName, morvane::ipc::kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) Sleep(5);
      }
      if (pipe != INVALID_HANDLE_VALUE) {
        const unsigned char command[4] = {0x01, 0x00, 0x00, 0x00};
        const unsigned char length[4] = {0x00, 0x00, 0x00, 0x00};
        DWORD n = 0;
        if (WriteFile(pipe, command, 4, &n, nullptr)) holding_ = true;
        Sleep(holdMs);
        WriteFile(pipe, length, 4, &n, nullptr);
        char reply[64];
        while (ReadFile(pipe, reply, sizeof(reply), &n, nullptr) && n > 0) {
        }
        CloseHandle(pipe);
      }
      done_ = true;
    });
    while (!holding_ && !done_) Sleep(2);
  }
  ~InstanceHolder() { thread_.join(); }
  bool holding() const { return holding_; }

 private:
  std::atomic<bool> holding_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The access the system granted each pipe handle the client opened, as it
// reads it back (~0 where it could not be read).
struct GrantedAccesses {
  std::mutex mutex;
  std::vector<ACCESS_MASK> masks;
};
GrantedAccesses& Granted() {
  static GrantedAccesses* g = new GrantedAccesses;
  return *g;
}
void RecordGrantedAccess(void* pipe) {
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  ULONG size = 0;
  const NTSTATUS status = NtQueryObject(pipe, ObjectBasicInformation, &info, sizeof(info), &size);
  std::lock_guard<std::mutex> lock(Granted().mutex);
  Granted().masks.push_back(status >= 0 ? info.GrantedAccess : ~ACCESS_MASK{0});
}

std::string HexMask(ACCESS_MASK mask) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(mask));
  return text;
}

class IpcClientTest : public ::testing::Test {
 protected:
  void TearDown() override { morvane::test::RemoveTunnelService(); }
};

TEST_F(IpcClientTest, WithoutTheServiceEveryPathReportsNotInstalled) {
  morvane::test::RemoveTunnelService();
  LogWatch log;
  EXPECT_FALSE(VpnIpcClient::IsServiceInstalled());
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());

  std::string error;
  EXPECT_FALSE(VpnIpcClient::EnsureServiceRunning(&error));
  EXPECT_EQ(error, "Morvane tunnel service is not installed. Reinstall Morvane.");

  error.clear();
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure(kConfig, false, &error));
  EXPECT_EQ(error, "Morvane tunnel service is not installed. Reinstall Morvane.");
  EXPECT_TRUE(log.Contains("IPC client start blocked: tunnel service not installed"));
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure(kConfig, false, nullptr));

  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, "Morvane tunnel service is not responding.");
  EXPECT_TRUE(log.Contains("IPC client ping WaitNamedPipe failed: "));
}

TEST_F(IpcClientTest, PingStartStatusAndStopAgainstTheService) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.registered());
  EXPECT_TRUE(VpnIpcClient::IsServiceInstalled());
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());
  std::string error;
  ASSERT_TRUE(VpnIpcClient::EnsureServiceRunning(&error)) << error;
  EXPECT_TRUE(VpnIpcClient::IsServiceRunning());

  LogWatch log;
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  EXPECT_TRUE(log.Contains("IPC client ping request"));
  EXPECT_TRUE(log.Contains("IPC client ping ok"));

  StatusPayload status;
  status.running = true;
  ASSERT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.up, 0);

  ASSERT_TRUE(VpnIpcClient::Start(kConfig, false, &error)) << error;
  EXPECT_TRUE(log.Contains("IPC client start request (payload bytes=" +
                           std::to_string(sizeof(kConfig) - 1 + 2) + ")"));
  EXPECT_TRUE(log.Contains("IPC client start ok"));
  ASSERT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.tunnel);
  EXPECT_EQ(status.up, 1234);
  EXPECT_EQ(status.down, 5678);

  ASSERT_TRUE(VpnIpcClient::Start(kConfig, true, &error)) << error;
  ASSERT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
  EXPECT_TRUE(status.tunnel);

  EXPECT_TRUE(VpnIpcClient::Stop(&error)) << error;
  EXPECT_TRUE(log.Contains("IPC client stop ok"));
  ASSERT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
  EXPECT_FALSE(status.running);

  // A successful status request leaves no line of its own.
  EXPECT_TRUE(log.Matching({"IPC client status"}).empty());

  // What reached the server, byte for byte.
  const std::vector<std::string> starts = service.Payloads(2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], std::string("0\n") + kConfig);
  EXPECT_EQ(starts[1], std::string("1\n") + kConfig);
  EXPECT_EQ(service.Payloads(1), std::vector<std::string>{""});
  EXPECT_EQ(service.Payloads(4).size(), 4u);
}

// The service's pipe grants users 0x12019b (file read and write without
// FILE_CREATE_PIPE_INSTANCE), and Windows refuses an open that asks for more:
// GENERIC_WRITE holds the instance right. Wine checks no DACL, but it reads
// a handle's granted access back mapped (GENERIC_WRITE as 0x12019f), so every
// handle the client really opens must show nothing beyond what users get.
TEST_F(IpcClientTest, EveryPipeHandleTheClientOpensAsksNoMoreThanUsersAreGranted) {
  constexpr ACCESS_MASK kUsersGranted = 0x12019b;
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.StartAndWait());
  {
    std::lock_guard<std::mutex> lock(Granted().mutex);
    Granted().masks.clear();
  }
  morvane::ipc::detail::SetPipeOpenObserverForTesting(RecordGrantedAccess);
  std::string error;
  StatusPayload status;
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  EXPECT_TRUE(VpnIpcClient::Start(kConfig, false, &error)) << error;
  EXPECT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
  EXPECT_TRUE(VpnIpcClient::Stop(&error)) << error;
  EXPECT_TRUE(VpnIpcClient::StartWithEnsure(kConfig, true, &error)) << error;
  morvane::ipc::detail::SetPipeOpenObserverForTesting(nullptr);

  std::lock_guard<std::mutex> lock(Granted().mutex);
  // One handle for each request at least (the ensured start pings first).
  EXPECT_GE(Granted().masks.size(), 5u);
  for (const ACCESS_MASK mask : Granted().masks) {
    EXPECT_NE(mask, ~ACCESS_MASK{0}) << "the handle's granted access could not be read";
    EXPECT_EQ(mask & ~kUsersGranted, 0u) << HexMask(mask) << " holds rights users are not granted";
    EXPECT_NE(mask & FILE_WRITE_DATA, 0u) << HexMask(mask) << " cannot write the request";
  }
}

TEST_F(IpcClientTest, ServerRepliesAreClassified) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.StartAndWait());
  struct Case {
    std::string config;
    bool ok;
    std::string error;  // "unchanged" when the request must not assign one
    const char* logLine;
  };
  const Case cases[] = {
      {"#reply=OK", true, "unchanged", "IPC client start ok"},
      {"#reply=OK but different", true, "unchanged", nullptr},
      {"#reply=ERR:", false, "", "IPC client start rejected: "},
      {"#reply=ERR:Engine says no", false, "Engine says no", "IPC client start rejected: Engine says no"},
      // Neither "OK" nor an "ERR:" reply: the request went through, the start did not.
      {"#reply=ERR", false, "unchanged", nullptr},
      {"#reply=", false, "unchanged", nullptr},
      {"not a config", false, "Invalid VPN configuration. The server config could not be parsed.",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    LogWatch log;
    std::string error = "unchanged";
    EXPECT_EQ(VpnIpcClient::Start(c.config, false, &error), c.ok);
    EXPECT_EQ(error, c.error);
    if (c.logLine) {
      EXPECT_TRUE(log.Contains(c.logLine));
    }
  }
}

TEST_F(IpcClientTest, PayloadOverTheServerLimitFailsAsTransport) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.StartAndWait());
  LogWatch log;
  std::string error;
  const std::string huge(morvane::ipc::kMaxMessageLength, '{');
  EXPECT_FALSE(VpnIpcClient::Start(huge, false, &error));
  EXPECT_EQ(error, "Tunnel service IPC failed.");
  EXPECT_TRUE(log.Contains("IPC client start transport failed: "));
  EXPECT_TRUE(service.Payloads(2).empty());
  // The service is still there for the next request.
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
}

TEST_F(IpcClientTest, StartWithEnsureStartsAStoppedService) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.registered());
  ASSERT_FALSE(VpnIpcClient::IsServiceRunning());
  LogWatch log;
  std::string error;
  ASSERT_TRUE(VpnIpcClient::StartWithEnsure(kConfig, true, &error)) << error;
  EXPECT_TRUE(log.Contains("IPC client start: tunnel service stopped, starting service"));
  EXPECT_TRUE(VpnIpcClient::IsServiceRunning());
  EXPECT_EQ(service.StartedCount(), 1);
  EXPECT_EQ(service.Payloads(2), std::vector<std::string>{std::string("1\n") + kConfig});
}

TEST_F(IpcClientTest, StartWithEnsureRestartsAServiceWhosePipeIsDead) {
  ScopedTunnelService service("dead-first");
  ASSERT_TRUE(service.StartAndWait());
  const DWORD firstPid = service.ProcessId();
  LogWatch log;
  std::string error;
  ASSERT_TRUE(VpnIpcClient::StartWithEnsure(kConfig, false, &error)) << error;
  EXPECT_TRUE(log.Contains("IPC client start: service running but pipe dead, restarting: "
                           "Morvane tunnel service is not responding."));
  EXPECT_EQ(service.StartedCount(), 2);
  EXPECT_NE(service.ProcessId(), firstPid);
  EXPECT_EQ(service.Payloads(2).size(), 1u);
}

TEST_F(IpcClientTest, StartWithEnsureSendsARefusedStartTwice) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.StartAndWait());
  LogWatch log;
  std::string error;
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("#reply=ERR:refused", false, &error));
  EXPECT_EQ(error, "refused");
  EXPECT_TRUE(log.Contains("IPC client start failed, retrying once: refused"));
  EXPECT_EQ(service.Payloads(2).size(), 2u);
  EXPECT_EQ(service.StartedCount(), 1);
}

TEST_F(IpcClientTest, BusyMutexIsNotMistakenForADeadPipe) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.StartAndWait());
  std::string error;
  // Another client's request runs longer than the ping's 3 s wait but ends
  // within the start's 6 s: the running service must be left alone.
  MutexHolder other(4000);
  EXPECT_TRUE(VpnIpcClient::StartWithEnsure(kConfig, false, &error)) << error;
  EXPECT_EQ(service.StartedCount(), 1);
  EXPECT_EQ(service.Payloads(2).size(), 1u);
}

// Another client's request on the one instance, the server's pause with its
// instance disconnected (its reject throttle), or a moment with no instance
// at all (a server starting again) keeps the pipe from this client for a
// while: a busy service, waited for within the request's pipe wait and never
// restarted.
TEST_F(IpcClientTest, ABusyPipeIsWaitedForAndTheServiceLeftAlone) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.StartAndWait());
  struct Case {
    const char* name;
    DWORD holdMs;   // a second client holds the instance this long
    const char* cue;  // the server's cue for its pause, or null
  };
  const Case cases[] = {
      {"second client for 400 ms", 400, nullptr},
      {"second client for 2 s", 2000, nullptr},
      {"instance held, not listening, for 2 s", 0, "#pause=2000"},
      {"no instance for 2 s", 0, "#gap=2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool throughEnsure : {false, true}) {
      SCOPED_TRACE(throughEnsure ? "start with ensure" : "status");
      LogWatch log;
      std::string error;
      if (c.cue) {
        ASSERT_TRUE(VpnIpcClient::Start(c.cue, false, &error)) << error;
      }
      std::unique_ptr<InstanceHolder> other;
      if (c.holdMs > 0) {
        other.reset(new InstanceHolder(c.holdMs));
        ASSERT_TRUE(other->holding());
      }
      if (throughEnsure) {
        EXPECT_TRUE(VpnIpcClient::StartWithEnsure(kConfig, false, &error)) << error;
        EXPECT_FALSE(log.Contains("pipe dead"));
      } else {
        StatusPayload status;
        EXPECT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
      }
    }
  }
  EXPECT_EQ(service.StartedCount(), 1);
}

TEST_F(IpcClientTest, SecondClientWhileTheMutexIsHeldIsBusy) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.StartAndWait());
  {
    MutexHolder other(3500);
    std::string error;
    StatusPayload status;
    EXPECT_FALSE(VpnIpcClient::QueryStatus(&status, &error));
    EXPECT_EQ(error, "Tunnel service IPC is busy.");
  }
  EXPECT_TRUE(service.Payloads(4).empty());

  // An owner that died holding the mutex does not block the next client.
  // (A handle stays open here so that the abandoned mutex lives on.)
  HANDLE keep = CreateMutexW(nullptr, FALSE, morvane::ipc::kIpcClientMutexName);
  ASSERT_NE(keep, nullptr);
  std::thread([] {
    HANDLE m = CreateMutexW(nullptr, FALSE, morvane::ipc::kIpcClientMutexName);
    WaitForSingleObject(m, INFINITE);
    CloseHandle(m);
  }).join();
  std::string error;
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  CloseHandle(keep);
}

TEST_F(IpcClientTest, SquatterIsRefusedBeforeAnyRequestByte) {
  // The service runs but serves no pipe; another program holds the name.
  ScopedTunnelService service("nopipe");
  ASSERT_TRUE(service.StartAndWait());
  ScopedSquatter squatter;
  ASSERT_TRUE(squatter.ready());

  LogWatch log;
  std::string error;
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, "Tunnel service identity check failed.");
  EXPECT_TRUE(log.Contains("IPC trust: pipe pid=" + std::to_string(squatter.pid()) +
                           " != service pid=" + std::to_string(service.ProcessId())));
  EXPECT_TRUE(log.Contains("IPC client ping rejected: pipe server is not the MorvaneTunnel service"));

  error.clear();
  EXPECT_FALSE(VpnIpcClient::Start(kConfig, false, &error));
  EXPECT_EQ(error, "Tunnel service identity check failed.");

  // With the service stopped the check fails on the service's state.
  ASSERT_TRUE(service.StopAndWait());
  EXPECT_FALSE(VpnIpcClient::Stop(&error));
  EXPECT_EQ(error, "Tunnel service identity check failed.");
  EXPECT_TRUE(log.Contains("IPC trust: service not running (state=1)"));

  const std::vector<unsigned long> bytes = squatter.ConnectionBytes(3);
  ASSERT_EQ(bytes.size(), 3u);
  for (unsigned long n : bytes) EXPECT_EQ(n, 0u);
}

TEST_F(IpcClientTest, ConfirmedIdentityLastsOnlyAsLongAsTheServiceProcess) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.StartAndWait());
  std::string error;
  ASSERT_TRUE(VpnIpcClient::Ping(&error)) << error;
  const DWORD firstPid = service.ProcessId();

  // Restarted between two requests: a new process, checked afresh.
  ASSERT_TRUE(service.StopAndWait());
  ASSERT_TRUE(service.StartAndWait());
  ASSERT_NE(service.ProcessId(), firstPid);
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;

  // Stopped, and another program takes the name: refused before a byte.
  ASSERT_TRUE(service.StopAndWait());
  ScopedSquatter squatter;
  ASSERT_TRUE(squatter.ready());
  LogWatch log;
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, "Tunnel service identity check failed.");
  EXPECT_TRUE(log.Contains("IPC trust: service not running (state=1)"));
  // Under load the client may open the pipe more than once before it gives
  // up; none of its opens carries a byte.
  const std::vector<unsigned long> bytes = squatter.ConnectionBytes(1);
  ASSERT_FALSE(bytes.empty());
  for (unsigned long n : bytes) EXPECT_EQ(n, 0u);
}

// The rule behind the kept identity: a remembered process that has ended is
// no longer trusted, whatever id a pipe server shows.
TEST_F(IpcClientTest, AnEndedProcessIsNotAConfirmedService) {
  namespace detail = morvane::ipc::detail;
  std::unique_ptr<ScopedSquatter> other(new ScopedSquatter);
  ASSERT_TRUE(other->ready());
  const DWORD pid = other->pid();
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  detail::RememberConfirmedServiceProcess(process, pid);
  EXPECT_TRUE(detail::IsConfirmedServiceProcess(pid));
  EXPECT_FALSE(detail::IsConfirmedServiceProcess(pid + 4));
  other.reset();  // the process ends
  EXPECT_FALSE(detail::IsConfirmedServiceProcess(pid));
  detail::ForgetConfirmedServiceProcess();
}

// Every request as bytes on the wire: little-endian words, the payload after
// its length, nothing else.
TEST_F(IpcClientTest, RequestsGoOutInTheWireFormat) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.StartAndWait());
  const std::string config = "{\"pad\":\"" + std::string(290, 'x') + "\"}";
  ASSERT_EQ(config.size(), 300u);
  std::string error;
  StatusPayload status;
  ASSERT_TRUE(VpnIpcClient::Ping(&error)) << error;
  ASSERT_TRUE(VpnIpcClient::Start(config, true, &error)) << error;
  ASSERT_TRUE(VpnIpcClient::Start("{}", false, &error)) << error;
  ASSERT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
  ASSERT_TRUE(VpnIpcClient::Stop(&error)) << error;
  const std::vector<std::string> expected = {
      std::string("\x01\x00\x00\x00" "\x00\x00\x00\x00", 8),
      std::string("\x02\x00\x00\x00" "\x2e\x01\x00\x00" "1\n", 10) + config,  // 302 bytes
      std::string("\x02\x00\x00\x00" "\x04\x00\x00\x00" "0\n{}", 12),
      std::string("\x04\x00\x00\x00" "\x00\x00\x00\x00", 8),
      std::string("\x03\x00\x00\x00" "\x00\x00\x00\x00", 8),
  };
  const std::vector<std::string> wire = service.WireRequests();
  ASSERT_EQ(wire.size(), expected.size());
  for (std::size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(Hex(wire[i]), Hex(expected[i])) << i;
}

// Every reply read from bytes the server double writes as they are, not
// through the codec.
TEST_F(IpcClientTest, RepliesAreReadInTheWireFormat) {
  ScopedTunnelService service("normal");
  ASSERT_TRUE(service.StartAndWait());
  const std::string longOk = "OK" + std::string(256, ' ');           // 258 = 0x0102
  const std::string refusal = "ERR:" + std::string(271, 'n');        // 275 = 0x0113
  const std::string status = "OK running=1 tunnel=0 up=300 down=4000000000";  // 44 = 0x2c
  ASSERT_EQ(longOk.size(), 0x102u);
  ASSERT_EQ(refusal.size(), 0x113u);
  ASSERT_EQ(status.size(), 0x2cu);
  enum class Op { Ping, Start, Stop, Status };
  struct Case {
    const char* name;
    Op op;
    std::string wire;
    bool ok;
    std::string error;  // "unchanged": none assigned
  };
  const Case cases[] = {
      {"ping OK", Op::Ping, std::string("\x02\x00\x00\x00" "OK", 6), true, "unchanged"},
      {"ping, empty reply", Op::Ping, std::string("\x00\x00\x00\x00", 4), false, "unchanged"},
      {"stop, long OK", Op::Stop, std::string("\x02\x01\x00\x00", 4) + longOk, true, "unchanged"},
      {"start refused", Op::Start, std::string("\x13\x01\x00\x00", 4) + refusal, false,
       std::string(271, 'n')},
      {"start OK", Op::Start, std::string("\x02\x00\x00\x00" "OK", 6), true, "unchanged"},
      {"status", Op::Status, std::string("\x2c\x00\x00\x00", 4) + status, true, "unchanged"},
      {"status refused", Op::Status, std::string("\x07\x00\x00\x00" "ERR:bad", 11), false, "bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(VpnIpcClient::Start("#raw-next=" + Hex(c.wire), false, &error)) << error;
    error = "unchanged";
    StatusPayload record;
    bool ok = false;
    switch (c.op) {
      case Op::Ping: ok = VpnIpcClient::Ping(&error); break;
      case Op::Start: ok = VpnIpcClient::Start(kConfig, false, &error); break;
      case Op::Stop: ok = VpnIpcClient::Stop(&error); break;
      case Op::Status: ok = VpnIpcClient::QueryStatus(&record, &error); break;
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(error, c.error);
    if (c.op == Op::Status && c.ok) {
      EXPECT_TRUE(record.running);
      EXPECT_FALSE(record.tunnel);
      EXPECT_EQ(record.up, 300);
      EXPECT_EQ(record.down, 4000000000LL);
    }
  }
}

TEST_F(IpcClientTest, SilentServerTimesOutWithinTheRequestLimits) {
  ScopedTunnelService service("silent");
  ASSERT_TRUE(service.StartAndWait());
  LogWatch log;
  std::string error;
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, "Tunnel service IPC failed.");
  EXPECT_TRUE(log.Contains("IPC: ReadExact timed out after 5000ms"));
  EXPECT_TRUE(log.Contains("IPC client ping transport failed: "));

  error.clear();
  EXPECT_FALSE(VpnIpcClient::Start(kConfig, false, &error));
  EXPECT_EQ(error, "Tunnel service IPC failed.");
  EXPECT_TRUE(log.Contains("IPC: ReadExact timed out after 10000ms"));
  // Both requests reached the server whole before it fell silent.
  EXPECT_EQ(service.Payloads(1).size(), 1u);
  EXPECT_EQ(service.Payloads(2).size(), 1u);
}

}  // namespace
