#include "tests/service_live/live_fixture.h"

#include <algorithm>
#include <cwctype>
#include <atomic>
#include <sstream>
#include <thread>

#include "engine/config/ports.h"
#include "engine/records/backup_store.h"
#include "engine/leak/smhnr_policy.h"
#include "tests/fakes/netsim/net_model.h"
#include "tests/fakes/netsim/sim_state.h"
#include "tests/fakes/netsim/wfp_sim.h"

namespace live {

using namespace std::chrono_literals;

netsim::SimSession* ServiceLiveTest::sim_ = nullptr;
mt::LoopbackHttpServer* ServiceLiveTest::http_ = nullptr;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

std::string NetworkView(netsim::Machine m) {
  for (netsim::Adapter& a : m.adapters) {
    if (a.name.rfind("Morvane", 0) != 0) continue;
    a.up = false;
    a.metric = 0;
    a.auto_metric = true;
    a.dns4.clear();
    a.dns6.clear();
  }
  // The session names its network profile once, by design.
  for (netsim::Profile& p : m.profiles)
    if (p.adapter.rfind("Morvane", 0) == 0) p.name = "Morvane Network";
  // Whether the tunnel's own adapter stays between sessions is the engine's
  // choice; only the rest of the machine must come back.
  m.adapters.erase(std::remove_if(m.adapters.begin(), m.adapters.end(),
                                  [](const netsim::Adapter& a) { return a.name.rfind("Morvane", 0) == 0; }),
                   m.adapters.end());
  m.profiles.erase(std::remove_if(m.profiles.begin(), m.profiles.end(),
                                  [](const netsim::Profile& p) { return p.adapter.rfind("Morvane", 0) == 0; }),
                   m.profiles.end());
  return netsim::Describe(m);
}

namespace {

std::string PolicyValue(const wchar_t* key, const wchar_t* name) {
  DWORD value = 0, size = sizeof(value);
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size);
  return rc == ERROR_SUCCESS ? std::to_string(value) : "absent";
}

void SetPolicyValue(const wchar_t* key, const wchar_t* name, const std::string& value) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return;
  if (value == "absent") {
    RegDeleteValueW(k, name);
  } else {
    DWORD v = static_cast<DWORD>(std::stoul(value));
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
  }
  RegCloseKey(k);
}

std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().u8string());
  std::sort(out.begin(), out.end());
  return out;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::wstring ToUpperPath(const fs::path& p) {
  std::wstring w = p.wstring();
  for (wchar_t& c : w) c = static_cast<wchar_t>(towupper(c));
  return w;
}

std::string PolicyValues() {
  return PolicyValue(kSmhnrPolicyKey, kSmhnrValueName) + "/" +
         PolicyValue(kParallelDnsKey, kParallelDnsValueName);
}

void SetPolicyValues(const std::string& smhnr, const std::string& parallel) {
  SetPolicyValue(kSmhnrPolicyKey, kSmhnrValueName, smhnr);
  SetPolicyValue(kParallelDnsKey, kParallelDnsValueName, parallel);
}

ClientResult RunClient(const fs::path& folder, const std::wstring& args, DWORD timeoutMs) {
  const std::wstring command = L"\"" + (folder / mt::kServiceClientExe).wstring() + L"\" " + args;
  // Under a heavy load Wine now and then fails a process creation (1359):
  // a client that never started is started again, it asked nothing yet.
  mt::ProcessResult r = mt::RunProcess(command, timeoutMs);
  for (int retry = 0; !r.started && retry < 3; ++retry) {
    Sleep(100);
    r = mt::RunProcess(command, timeoutMs);
  }
  ClientResult out;
  out.exitCode = r.started ? r.exit_code : 99;
  std::vector<std::string> lines = mt::SplitLines(r.output);
  out.line = lines.empty() ? (r.started ? "" : "not started") : lines.front();
  if (r.timed_out) out.line = "timed out";
  return out;
}

std::vector<std::string> RunClientsAtOnce(const fs::path& folder, const std::wstring& args, int count,
                                          DWORD timeoutMs) {
  static std::atomic<unsigned> batch{0};
  const std::string tag = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(batch++);
  std::vector<fs::path> outs;
  std::vector<PROCESS_INFORMATION> running;
  for (int i = 0; i < count; ++i) {
    outs.push_back(mt::PrivateTempDir() / ("batch_" + tag + "_" + std::to_string(i) + ".txt"));
    std::error_code ec;
    fs::remove(outs.back(), ec);
    // No inherited handles: one client's end never waits for another's.
    std::wstring command = L"\"" + (folder / mt::kServiceClientExe).wstring() + L"\" " + args + L" --out \"" +
                           outs.back().wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    bool created = false;
    for (int attempt = 0; !created && attempt < 4; ++attempt) {
      if (attempt > 0) Sleep(100);  // Wine's occasional failed creation under load (1359)
      created = CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi) != FALSE;
    }
    if (!created) pi = PROCESS_INFORMATION{};
    running.push_back(pi);
  }
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  std::vector<std::string> lines;
  for (size_t i = 0; i < running.size(); ++i) {
    PROCESS_INFORMATION& pi = running[i];
    if (!pi.hProcess) {
      lines.push_back("not started");
      continue;
    }
    const ULONGLONG now = GetTickCount64();
    const bool ended =
        WaitForSingleObject(pi.hProcess, now >= end ? 0 : static_cast<DWORD>(end - now)) == WAIT_OBJECT_0;
    if (!ended) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 5000);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    std::vector<std::string> out = mt::SplitLines(mt::ReadFileBytes(outs[i]));
    lines.push_back(!ended ? "timed out" : out.empty() ? "" : out.front());
    std::error_code ec;
    fs::remove(outs[i], ec);
  }
  return lines;
}

LingeringClient::LingeringClient(const fs::path& folder, const std::wstring& args) {
  static std::atomic<unsigned> counter{0};
  out_ = mt::PrivateTempDir() / ("client_" + std::to_string(GetCurrentProcessId()) + "_" +
                                 std::to_string(counter++) + ".txt");
  std::error_code ec;
  fs::remove(out_, ec);
  std::wstring command = L"\"" + (folder / mt::kServiceClientExe).wstring() + L"\" " + args +
                         L" --stay --out \"" + out_.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi_))
    pi_ = PROCESS_INFORMATION{};
}

LingeringClient::~LingeringClient() {
  Kill();
  std::error_code ec;
  fs::remove(out_, ec);
}

std::string LingeringClient::Result(DWORD waitMs) {
  std::string line;
  WaitFor(
      [&] {
        std::vector<std::string> lines = mt::SplitLines(mt::ReadFileBytes(out_));
        if (lines.empty()) return false;
        line = lines.front();
        return true;
      },
      std::chrono::milliseconds(waitMs));
  return line;
}

void LingeringClient::Kill() {
  if (!pi_.hProcess) return;
  TerminateProcess(pi_.hProcess, 0);
  WaitForSingleObject(pi_.hProcess, 10000);
  CloseHandle(pi_.hProcess);
  CloseHandle(pi_.hThread);
  pi_ = PROCESS_INFORMATION{};
}

void ServiceLiveTest::SetUpTestSuite() {
  mt::RemoveTunnelServiceIfAny();
  ASSERT_TRUE(mt::PrepareServiceFolder(Program()));
  std::error_code ec;
  fs::remove_all(mt::ExeDir() / "sim", ec);
  fs::remove_all(ServiceTemp(), ec);
  fs::create_directories(ServiceTemp(), ec);
  sim_ = new netsim::SimSession(mt::ExeDir() / "sim", mt::FakesDir());
  http_ = new mt::LoopbackHttpServer(204);
  ASSERT_TRUE(http_->ok());
  sim_->Update([](netsim::Machine& m) {
    m.settings["probe_url"] = http_->Url("/generate_204");
    m.settings["service_temp"] = ServiceTemp().u8string();
  });
}

void ServiceLiveTest::TearDownTestSuite() {
  mt::RemoveTunnelServiceIfAny();
  EndStrayChildren();
  delete http_;
  http_ = nullptr;
  delete sim_;
  sim_ = nullptr;
}

void ServiceLiveTest::SetUp() {
  sim_->Update([](netsim::Machine& m) {
    m.settings.erase("fail_if_contains");
    m.settings.erase("hang_if_contains");
    m.settings.erase("token_fail");
  });
  netsim::Update([](netsim::Sections& sections) {
    sections.erase("child_starts");
    sections.erase("token_opens");
  });
  service_ = std::make_unique<mt::SimService>(Program(), sim_->StateFile());
  ASSERT_TRUE(service_->registered());
}

void ServiceLiveTest::TearDown() {
  service_.reset();
  EndStrayChildren();
}

std::string ServiceLiveTest::SessionConfig(const std::string& fake) {
  const uint16_t port = morvane::FindFreeLoopbackPort();
  std::ostringstream c;
  c << "{\n  \"log\": {\"loglevel\": \"warning\"},\n"
    << "  \"inbounds\": [{\"tag\": \"socks-in\", \"port\": " << port
    << ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
    << "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": "
       "[{\"address\": \"203.0.113.5\", \"port\": 443, \"users\": [{\"id\": "
       "\"6f1c0b7e-3a52-4c8e-9d11-2b7a0c9e5f31\", \"encryption\": \"none\"}]}]}},\n"
    << "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}],\n";
  if (!fake.empty()) c << "  \"fakeXray\": \"" << fake << "\",\n";
  c << "  \"morvaneMeta\": {\"panelHost\": \"panel.example.test\"}\n}\n";
  return c.str();
}

void ServiceLiveTest::WriteSessionConfig(const std::string& fake) {
  mt::WriteFileBytes(ConfigFile(), SessionConfig(fake));
}

Snapshot ServiceLiveTest::Take() const {
  Snapshot s;
  s.network = NetworkView(sim_->Load());
  s.policy = PolicyValues();
  s.wfpEmpty = netsim::WfpSnapshot().empty();
  s.temp = Listing(ServiceTemp());
  s.dnsBackup = Exists(MorvaneDataFolder() / "dns_restore.v1");
  s.smhnrBackup = Exists(MorvaneDataFolder() / "smhnr_restore.v1");
  s.routeRecord = Exists(MorvaneDataFolder() / "route_restore.v1");
  return s;
}

void ServiceLiveTest::ExpectAsBefore(const Snapshot& before, const std::string& label, bool crashed) {
  Snapshot after = Take();
  EXPECT_EQ(after.network, before.network) << label << ": simulated network changed";
  EXPECT_EQ(after.policy, before.policy) << label << ": DNS-client policy values changed";
  EXPECT_TRUE(after.wfpEmpty) << label << ": WFP objects left";
  if (!crashed) {
    EXPECT_EQ(after.temp, before.temp) << label << ": the service's temporary folder changed";
  }
  EXPECT_FALSE(after.dnsBackup) << label << ": dns_restore.v1 left";
  EXPECT_FALSE(after.smhnrBackup) << label << ": smhnr_restore.v1 left";
  EXPECT_FALSE(after.routeRecord) << label << ": route_restore.v1 left";
}

int ServiceLiveTest::EndStrayChildren() {
  int n = mt::TerminateProcessesUnder(Program() / "xray");
  if (sim_) n += mt::TerminateProcessesUnder(sim_->CommandsDir());
  return n;
}

bool ServiceLiveTest::WaitTunnelReady(std::chrono::milliseconds limit) {
  return WaitFor(
      [] { return RunClient(Program(), L"status").line.rfind("OK running=1 tunnel=1", 0) == 0; }, limit);
}

void ExpectInOrder(const mt::LogWatch& log, const std::vector<std::string>& expected,
                   const std::string& label) {
  std::vector<std::string> lines = log.Matching(expected);
  size_t next = 0;
  for (const std::string& line : lines)
    if (next < expected.size() && line.find(expected[next]) != std::string::npos) ++next;
  EXPECT_EQ(next, expected.size()) << label << ": missing or out of order: "
                                   << (next < expected.size() ? expected[next] : "");
}

void ExpectXrayStartsRestricted(const std::vector<std::string>& xrayRuns, DWORD callerPid,
                                const std::string& label) {
  SCOPED_TRACE(label);
  const std::vector<std::string> starts = mt::SplitLines(netsim::Read()["child_starts"]);
  const std::string rights = " restricted job from=" + std::to_string(callerPid) +
                             " session=own desktop=\"\" env=caller";
  for (const std::string& run : xrayRuns) {
    const bool found = std::find(starts.begin(), starts.end(), "xray.exe " + run + rights) != starts.end();
    EXPECT_TRUE(found) << "no start of xray.exe " << run << " with the caller's rights";
  }
  for (const std::string& line : starts) {
    if (line.rfind("xray.exe ", 0) == 0) {
      EXPECT_EQ(line.substr(line.find(' ', 9)), rights) << line;
    }
  }
  // The token calls themselves were only ever asked for the caller's token.
  const std::vector<std::string> opens = mt::SplitLines(netsim::Read()["token_opens"]);
  EXPECT_FALSE(opens.empty()) << "no token was opened";
  for (const std::string& pid : opens) EXPECT_EQ(pid, std::to_string(callerPid)) << "a token of another process";
}

void ExpectTempFilesReadableByTheCaller(const std::string& prefix, const std::string& label) {
  SCOPED_TRACE(label);
  const std::string callerEntry = std::string("/") + mt::kSimCallerSid;
  int files = 0;
  for (const std::string& line : mt::SplitLines(netsim::Read()["temp_files"])) {
    if (line.rfind(prefix, 0) != 0) continue;
    ++files;
    std::istringstream words(line);
    std::string name, protection, entry;
    words >> name >> protection;
    EXPECT_EQ(protection, "protected") << line;
    std::vector<std::string> callers;
    while (words >> entry) {
      if (entry.size() > callerEntry.size() &&
          entry.compare(entry.size() - callerEntry.size(), callerEntry.size(), callerEntry) == 0) {
        callers.push_back(entry);
      }
    }
    // FILE_GENERIC_READ, no inheritance flags.
    EXPECT_EQ(callers, std::vector<std::string>{"A/0x0/0x120089" + callerEntry}) << line;
  }
  EXPECT_GT(files, 0) << "no temporary file " << prefix << "* was written";
}

}  // namespace live
