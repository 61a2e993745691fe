// service_demo.exe: the main job of scripts/run.sh. Installs the test build
// of the tunnel service in this Wine prefix's service manager against the
// simulated Windows network, connects a VPN session through the pipe as the
// user interface would, shows its status once a second, stops it, lists the
// Windows commands the session ran against the simulated machine and checks
// that the machine is as before; then runs the shipped tunnel_service.exe in
// its console mode under plain Wine and asks it a few requests.
//
//   service_demo.exe [CONFIG.json]     (a sample configuration without one)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/text.h"
#include "engine/config/ports.h"
#include "ipc/vpn_ipc_client.h"
#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/net_model.h"
#include "tests/fakes/netsim/wfp_sim.h"
#include "tests/service_support/sim_service.h"
#include "tests/support/api_ports_of_own.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
namespace mt = morvane::test;
namespace ipc = morvane::ipc;

namespace {

std::string SampleConfig() {
  const uint16_t port = morvane::FindFreeLoopbackPort();
  return "{\n  \"log\": {\"loglevel\": \"warning\"},\n"
         "  \"inbounds\": [{\"tag\": \"socks-in\", \"port\": " + std::to_string(port) +
         ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
         "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": "
         "[{\"address\": \"203.0.113.5\", \"port\": 443, \"users\": [{\"id\": "
         "\"6f1c0b7e-3a52-4c8e-9d11-2b7a0c9e5f31\", \"encryption\": \"none\"}]}]}},\n"
         "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}],\n"
         "  \"morvaneMeta\": {\"panelHost\": \"panel.example.test\"}\n}\n";
}

// The machine as a user would compare it; the tunnel adapter's own session
// settings (up, metric, its DNS, its profile name) stay by design.
std::string View(netsim::Machine m) {
  for (netsim::Adapter& a : m.adapters) {
    if (a.name.rfind("Morvane", 0) != 0) continue;
    a.up = false;
    a.metric = 0;
    a.auto_metric = true;
    a.dns4.clear();
    a.dns6.clear();
  }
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

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Status() {
  ipc::StatusPayload s;
  std::string error;
  if (!ipc::VpnIpcClient::QueryStatus(&s, &error)) return "ERR " + error;
  return ipc::FormatStatusReply(s);
}

// The shipped program in its console mode, with no simulation at all.
bool ConsoleRun(const fs::path& shipped) {
  const fs::path folder = mt::ExeDir() / "console";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!CopyFileW(shipped.c_str(), (folder / L"tunnel_service.exe").c_str(), FALSE) ||
      !CopyFileW((mt::FakesDir() / mt::kServiceClientExe).c_str(), (folder / mt::kServiceClientExe).c_str(),
                 FALSE)) {
    Say("console: could not copy the programs");
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, &sa, 0)) return false;
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring command = L"\"" + (folder / L"tunnel_service.exe").wstring() + L"\" --console";
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    Say("console: tunnel_service.exe did not start");
    return false;
  }
  CloseHandle(inRead);
  const fs::path bad = folder / L"not_a_config.txt";
  mt::WriteFileBytes(bad, "not a configuration");
  bool ok = true;
  struct Ask {
    std::wstring args;
    std::string expectPrefix;
  } asks[] = {{L"--raw ping", "OK OK"},
              {L"--raw status", "OK OK running=0 tunnel=0"},
              {L"--raw start \"" + bad.wstring() + L"\"", "ERR "},
              {L"--raw stop", "OK OK"}};
  for (const Ask& a : asks) {
    mt::ProcessResult r =
        mt::RunProcess(L"\"" + (folder / mt::kServiceClientExe).wstring() + L"\" " + a.args, 60000);
    std::vector<std::string> lines = mt::SplitLines(r.output);
    const std::string line = lines.empty() ? "(no output)" : lines.front();
    Say("console: " + mt::Narrow(a.args.substr(6, a.args.find(L' ', 6) - 6)) + " -> " + line);
    ok = ok && line.rfind(a.expectPrefix, 0) == 0;
  }
  DWORD written = 0;
  WriteFile(inWrite, "\n", 1, &written, nullptr);
  CloseHandle(inWrite);
  const bool ended = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  if (!ended) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  Say(std::string("console: tunnel_service.exe ") + (ended ? "ended with exit code " + std::to_string(code)
                                                           : "did not end"));
  return ok && ended && code == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The service's session on API ports of its own: never the fixed ones a
  // running client or a test suite may hold.
  mt::UseApiPortsOfOwn();
  std::string config = argc > 1 ? mt::ReadFileBytes(argv[1]) : SampleConfig();
  if (config.empty()) {
    Say("cannot read the configuration file");
    return 2;
  }
  const fs::path program = mt::ExeDir();
  mt::RemoveTunnelServiceIfAny();
  if (!mt::PrepareServiceFolder(program)) {
    Say("cannot set up the program folder " + program.u8string());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(program / "sim", ec);
  const fs::path temp = program / "service_tmp";
  fs::create_directories(temp, ec);
  netsim::SimSession sim(program / "sim", mt::FakesDir());
  mt::LoopbackHttpServer checks(204);
  sim.Update([&](netsim::Machine& m) {
    m.settings["probe_url"] = checks.Url("/generate_204");
    m.settings["service_temp"] = temp.u8string();
  });

  bool ok = true;
  {
    mt::SimService service(program, sim.StateFile());
    Say("service MorvaneTunnel installed from " + program.u8string());
    if (!service.registered() || !service.StartAndWaitRunning()) {
      Say("the service did not reach RUNNING");
      return 1;
    }
    Say("service RUNNING, pid " + std::to_string(service.ProcessId()));
    const std::string before = View(sim.Load());
    sim.ClearCommands();

    std::string error;
    Say(std::string("ping: ") + (ipc::VpnIpcClient::Ping(&error) ? "OK" : "ERR " + error));
    const bool started = ipc::VpnIpcClient::Start(config, false, &error);
    Say(std::string("start (VPN mode): ") + (started ? "OK" : "ERR " + error));
    ok = started;
    bool ready = false;
    for (int second = 0; started && second < 90 && !ready; ++second) {
      const std::string s = Status();
      if (second % 5 == 0 || s.find("tunnel=1") != std::string::npos) Say("status: " + s);
      ready = s.find("running=1 tunnel=1") != std::string::npos;
      if (s.find("running=0") != std::string::npos) break;
      if (!ready) Sleep(1000);
    }
    if (started && !ready) Say("the tunnel did not become ready");
    for (int second = 0; ready && second < 5; ++second) {
      Sleep(1000);
      Say("status: " + Status());
    }
    ok = ok && ready;
    Say(std::string("stop: ") + (ipc::VpnIpcClient::Stop(&error) ? "OK" : "ERR " + error));
    Say("status: " + Status());

    Say("Windows commands the session ran against the simulated machine:");
    for (const std::string& c : sim.Commands()) Say("  " + c);
    const bool same = View(sim.Load()) == before;
    const bool wfpEmpty = netsim::WfpSnapshot().empty();
    Say(std::string("machine as before the session: ") + (same && wfpEmpty ? "yes" : "NO"));
    ok = ok && same && wfpEmpty;
    const bool stopped = service.StopAndWait();
    Say(std::string("service ") + (stopped ? "STOPPED" : "did not stop"));
    ok = ok && stopped;
  }
  Say("service MorvaneTunnel removed");

  // The shipped program lies in the build tree beside the doubles' folder.
  ok = ConsoleRun(mt::FakesDir().parent_path() / L"service" / L"tunnel_service.exe") && ok;
  Say(ok ? "demo: all steps passed" : "demo: a step failed");
  return ok ? 0 : 1;
}
