#include "tests/plugin/host_runner.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <cwctype>

#include "engine/config/ports.h"

#include "tests/support/test_support.h"

namespace hostrun {

namespace mt = morvane::test;

fs::path XrayFolder() { return mt::ExeDir() / "xray"; }

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string SessionConfig(uint16_t socksPort, const std::string& fake) {
  std::ostringstream c;
  c << "{\n  \"log\": {\"loglevel\": \"warning\"},\n"
    << "  \"inbounds\": [{\"tag\": \"socks-in\", \"port\": " << socksPort
    << ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
    << "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": "
       "[{\"address\": \"203.0.113.5\", \"port\": 443, \"users\": [{\"id\": "
       "\"6f1c0b7e-3a52-4c8e-9d11-2b7a0c9e5f31\", \"encryption\": \"none\"}]}]}},\n"
    << "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}],\n";
  if (!fake.empty()) c << "  \"fakeXray\": \"" << fake << "\",\n";
  c << "  \"morvaneMeta\": {\"panelHost\": \"panel.example.test\"}\n}\n";
  return c.str();
}

std::string ProxyConfig(uint16_t socksPort) {
  return "{\n  \"log\": {\"loglevel\": \"warning\"},\n  \"inbounds\": [{\"tag\": \"in_proxy\", "
         "\"protocol\": \"socks\", \"port\": " +
         std::to_string(socksPort) +
         ", \"listen\": \"127.0.0.1\", \"settings\": {\"udp\": true}}],\n  \"outbounds\": [{\"tag\": "
         "\"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"example.com\", "
         "\"port\": 443, \"users\": [{\"id\": \"00000000-0000-0000-0000-000000000000\"}]}]}}]\n}\n";
}

std::string StartArgs(const std::string& config, bool proxyOnly) {
  return "{\"remark\":\"Test server\",\"config\":" + Quote(config) +
         ",\"proxy_only\":" + (proxyOnly ? "true" : "false") + "}";
}

std::string NetworkView(netsim::Machine m) {
  m.adapters.erase(std::remove_if(m.adapters.begin(), m.adapters.end(),
                                  [](const netsim::Adapter& a) { return a.name.rfind("Morvane", 0) == 0; }),
                   m.adapters.end());
  std::string text = netsim::Describe(m);
  std::string out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find("adapter=Morvane") == std::string::npos) out += line + "\n";
  return out;
}

namespace {

std::wstring HostCommand(const HostPlace& place, const fs::path& script, const std::wstring& extraArgs,
                         const fs::path& outcomes) {
  return L"\"" + (place.Folder() / "flutter_host.exe").wstring() + L"\" \"" +
         (place.Folder() / "morvane_vless_windows_plugin.dll").wstring() + L"\" \"" + script.wstring() + L"\"" +
         extraArgs + L" --outcomes \"" + outcomes.wstring() + L"\"";
}

fs::path OutcomePath(const HostPlace& place) { return place.File("host_outcomes"); }

// The outcome file of the host about to start, emptied first: until the new
// host has created it anew, a reader must not find the last host's lines.
fs::path FreshOutcomePath(const HostPlace& place) {
  mt::WriteFileBytes(OutcomePath(place), "");
  return OutcomePath(place);
}

// The host's children (xray.exe, tun2socks.exe) inherit its output handle:
// a file, not a pipe, so that a child left behind cannot hold the test.
bool StartToFile(const std::wstring& commandLine, const fs::path& out, PROCESS_INFORMATION* pi,
                 const fs::path& folder) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE file = CreateFileW(out.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = file;
  si.hStdError = file;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring cmd = commandLine;
  std::wstring dir = folder.wstring();
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &si, pi);
  CloseHandle(file);
  return ok != 0;
}

std::string ReadShared(const fs::path& p) {
  HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof(buf), &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

void SetEnv(const std::map<std::wstring, std::wstring>& env, bool on) {
  for (const auto& e : env) SetEnvironmentVariableW(e.first.c_str(), on ? e.second.c_str() : nullptr);
}

HostRun RunHostWith(const HostPlace& place, const std::string& script, const std::map<std::wstring, std::wstring>& env,
                    const std::wstring& extraArgs, DWORD timeoutMs) {
  HostRun run;
  fs::path file = place.File("script");
  fs::path out = place.File("host_output");
  mt::WriteFileBytes(file, script);
  SetEnv(env, true);
  PROCESS_INFORMATION pi{};
  bool started = StartToFile(HostCommand(place, file, extraArgs, FreshOutcomePath(place)), out, &pi, place.Folder());
  SetEnv(env, false);
  if (!started) return run;
  if (WaitForSingleObject(pi.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    run.timed_out = true;
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 5000);
  }
  GetExitCodeProcess(pi.hProcess, &run.exit_code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  run.output = ReadShared(out);
  run.lines = mt::SplitLines(ReadShared(OutcomePath(place)));
  return run;
}

}  // namespace

fs::path HostPlace::Folder() const { return folder.empty() ? mt::ExeDir() : folder; }

fs::path HostPlace::File(const std::string& stem) const { return Folder() / (stem + tag + ".txt"); }

HostRun RunHost(const std::string& script, const std::map<std::wstring, std::wstring>& env,
                const std::wstring& extraArgs, DWORD timeoutMs) {
  return RunHostWith(HostPlace{}, script, env, extraArgs, timeoutMs);
}

HostRun RunHostAt(const HostPlace& place, const std::string& script, const std::map<std::wstring, std::wstring>& env,
                  DWORD timeoutMs) {
  return RunHostWith(place, script, env, L"", timeoutMs);
}

RunningHost::RunningHost(const std::string& script, const std::map<std::wstring, std::wstring>& env)
    : RunningHost(HostPlace{}, script, env) {}

RunningHost::RunningHost(const HostPlace& place, const std::string& script,
                         const std::map<std::wstring, std::wstring>& env)
    : out_(place.File("host_output")), outcomes_(FreshOutcomePath(place)), env_(env) {
  fs::path file = place.File("script");
  mt::WriteFileBytes(file, script);
  SetEnv(env_, true);
  if (!StartToFile(HostCommand(place, file, L"", outcomes_), out_, &pi_, place.Folder())) pi_ = PROCESS_INFORMATION{};
  SetEnv(env_, false);
}

RunningHost::~RunningHost() {
  Kill();
  if (pi_.hThread) CloseHandle(pi_.hThread);
  if (pi_.hProcess) CloseHandle(pi_.hProcess);
}

std::string RunningHost::Output() const { return ReadShared(out_); }

std::string RunningHost::OutcomeText() const { return ReadShared(outcomes_); }

bool RunningHost::WaitForOutput(const std::string& text, DWORD waitMs) const {
  for (DWORD waited = 0;; waited += 100) {
    if (OutcomeText().find(text) != std::string::npos) return true;
    if (waited >= waitMs) return false;
    Sleep(100);
  }
}

void RunningHost::Kill() {
  if (!pi_.hProcess) return;
  if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
    TerminateProcess(pi_.hProcess, 9);
    WaitForSingleObject(pi_.hProcess, 5000);
  }
}

HostRun RunningHost::Wait(DWORD timeoutMs) {
  HostRun run;
  if (!pi_.hProcess) return run;
  if (WaitForSingleObject(pi_.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    run.timed_out = true;
    Kill();
  }
  GetExitCodeProcess(pi_.hProcess, &run.exit_code);
  run.output = Output();
  run.lines = mt::SplitLines(OutcomeText());
  return run;
}

void ExpectClean(const HostRun& run) {
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_TRUE(run.Starting("fault").empty()) << run.output;
  EXPECT_TRUE(run.Starting("timeout").empty()) << run.output;
  EXPECT_FALSE(run.Starting("exit").empty()) << run.output;
  for (const std::string& l : run.lines) {
    if (l.rfind("reply ", 0) == 0 || l.rfind("event ", 0) == 0) {
      EXPECT_NE(l.find(" thread=platform"), std::string::npos) << l;
    }
  }
}

void PrintTo(const ReplyText& reply, std::ostream* os) {
  *os << "\"" << static_cast<const std::string&>(reply) << "\"\nhost output:\n" << reply.host_output;
}

void PrintTo(const ReplyList& replies, std::ostream* os) {
  *os << "{";
  for (size_t i = 0; i < replies.size(); ++i) *os << (i ? ", \"" : "\"") << replies[i] << "\"";
  *os << "}\nhost output:\n" << replies.host_output;
}

int SessionProgramsRunning() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  auto lower = [](std::wstring t) {
    for (wchar_t& c : t) c = static_cast<wchar_t>(std::towlower(c));
    return t;
  };
  std::wstring folder = lower(XrayFolder().wstring());
  int count = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    std::wstring exe = lower(e.szExeFile);
    if (exe != L"xray.exe" && exe != L"tun2socks.exe") continue;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (!p) continue;
    wchar_t image[MAX_PATH * 2] = {};
    DWORD len = MAX_PATH * 2;
    DWORD code = 0;
    if (QueryFullProcessImageNameW(p, 0, image, &len) && GetExitCodeProcess(p, &code) && code == STILL_ACTIVE &&
        lower(std::wstring(image, len)).rfind(folder, 0) == 0)
      ++count;
    CloseHandle(p);
  }
  CloseHandle(snap);
  return count;
}

namespace {

const char kStoppedState[] = "\"running\":false,\"tunnelReady\":false}";
const char kStartedState[] = "success {\"adapterPresent\":true,\"running\":true,\"tunnelReady\":true}";

}  // namespace

// The stop's worker runs first; the start dispatched before it must still be
// undone: it answers "ABORTED" and nothing of its session is left.
void ExpectStartThenStopEndsStopped(HostEnv env, const NetworkReader& view) {
  std::string before = view();
  env[L"MORVANE_TEST_DELAY_START_WORKER_MS"] = L"1500";
  RunningHost host("listen\n"
                   "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                   "call stopVless\n"
                   "wait-reply stopVless 90000\n"
                   "wait-reply startVless 90000\n"
                   "sleep 4000\n"
                   "call getVpnTunnelState\n"
                   "sleep 8000\n"
                   "quit\n",
                   env);
  ASSERT_TRUE(host.WaitForOutput("reply getVpnTunnelState", 200000)) << host.Output();
  // Read while the host still runs: its shutdown would end any session.
  int programs = SessionProgramsRunning();
  std::string network = view();
  HostRun run = host.Wait(60000);
  ExpectClean(run);
  EXPECT_EQ(run.Reply("startVless"), "error ABORTED VPN start cancelled") << run.output;
  EXPECT_EQ(run.Reply("stopVless"), "success false");
  EXPECT_NE(run.Reply("getVpnTunnelState").find(kStoppedState), std::string::npos) << run.Reply("getVpnTunnelState");
  EXPECT_EQ(programs, 0) << "the start's session still runs";
  EXPECT_EQ(network, before) << "the start's session is still in place";
  std::vector<std::vector<std::string>> events = run.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()[5], "DISCONNECTED");
}

// The start's worker comes to the session first; the stop dispatched before
// it must not end the start's session.
void ExpectStopThenStartEndsStarted(HostEnv env, const NetworkReader& view) {
  std::string before = view();
  env[L"MORVANE_TEST_DELAY_STOP_WORKER_MS"] = L"1500";
  HostRun run = RunHost("listen\n"
                        "call stopVless\n"
                        "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                        "wait-reply stopVless 90000\n"
                        "wait-reply startVless 90000\n"
                        "wait-event CONNECTED 45000\n"
                        "sleep 2000\n"
                        "call getVpnTunnelState\n"
                        "call stopVless\n"
                        "wait-reply stopVless 90000\n"
                        "quit\n",
                        env);
  ExpectClean(run);
  EXPECT_EQ(run.Reply("startVless"), "success false");
  EXPECT_EQ(run.Replies("stopVless"), (std::vector<std::string>{"success false", "success false"}));
  EXPECT_EQ(run.Reply("getVpnTunnelState"), kStartedState) << "the first stop ended the later start's session";
  std::vector<std::vector<std::string>> events = run.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()[5], "DISCONNECTED");
  for (int i = 0; i < 150 && view() != before; ++i) Sleep(200);
  EXPECT_EQ(view(), before) << "simulated network changed";
}

// A restart while a start is still on its way (the workers pause after their
// start request): the start answers "ABORTED" and leaves the session that the
// restart brought up alone, whether its answer comes before the restart's or
// after it.
void ExpectRestartOverAStartKeepsItsSession(HostEnv env, const NetworkReader& view) {
  std::string before = view();
  struct Case {
    const wchar_t* start_pause;
    const wchar_t* restart_pause;
  };
  for (Case c : {Case{L"6000", L"6000"}, Case{L"9000", L"0"}}) {
    SCOPED_TRACE(mt::Narrow(std::wstring(L"start pause ") + c.start_pause + L", restart pause " + c.restart_pause));
    env[L"MORVANE_TEST_PAUSE_AFTER_START_MS"] = c.start_pause;
    env[L"MORVANE_TEST_PAUSE_AFTER_RESTART_MS"] = c.restart_pause;
    HostRun run = RunHost("listen\n"
                          "call startVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                          "sleep 300\n"
                          "call restartVless " + StartArgs(SessionConfig(morvane::FindFreeLoopbackPort()), false) + "\n"
                          "wait-reply startVless 90000\n"
                          "wait-reply restartVless 90000\n"
                          "wait-event CONNECTED 45000\n"
                          "sleep 2000\n"
                          "call getVpnTunnelState\n"
                          "call stopVless\n"
                          "wait-reply stopVless 90000\n"
                          "quit\n",
                          env);
    ExpectClean(run);
    EXPECT_EQ(run.Reply("startVless"), "error ABORTED VPN start cancelled");
    EXPECT_EQ(run.Reply("restartVless"), "success false");
    EXPECT_EQ(run.Reply("getVpnTunnelState"), kStartedState) << "the cancelled start ended the restart's session";
    // Nothing ends the restart's session, or shows it ended, before the stop.
    std::vector<std::string> outcomes = run.Outcomes();
    auto restarted = std::find(outcomes.begin(), outcomes.end(), "reply restartVless success false");
    auto state = std::find(outcomes.begin(), outcomes.end(), std::string("reply getVpnTunnelState ") + kStartedState);
    ASSERT_LT(restarted, state);
    size_t connected = 0;
    for (auto it = restarted; it != state; ++it) {
      if (it->find("\"CONNECTED\"") != std::string::npos) ++connected;
      EXPECT_EQ(it->find("\"DISCONNECTED\""), std::string::npos) << "the restart's session ended on its own";
    }
    EXPECT_GT(connected, 0u);
    for (int i = 0; i < 150 && view() != before; ++i) Sleep(200);
    EXPECT_EQ(view(), before) << "simulated network changed";
  }
}

}  // namespace hostrun
