// VPN-mode connect and stop under Wine with instant doubles, five times.
//
// For every run it prints the total time from VpnController::Start to the
// ready tunnel, the fixed pauses of the sequence, the time spent in child
// programs, and the remainder (our own code); the same for the stop. The
// child time is the sum, over every child the run started, of that child's
// cost measured on its own: each route/netsh/ipconfig command line the
// doubles logged is run again through RunHiddenCommand on a scratch copy of
// the simulated machine, and the Xray steps (configuration test, start until
// its SOCKS port accepts, the two probes through it) are timed alone. A
// thread keeps asking IsConnected and GetTraffic during every start and stop
// and keeps the longest answer time.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/text.h"
#include "engine/config/ports.h"
#include "engine/leak/wfp_api.h"
#include "engine/process/child_launch.h"
#include "engine/process/child_process.h"
#include "engine/vpn/probes.h"
#include "engine/vpn/vpn_controller.h"
#include "engine/vpn/vpn_service.h"
#include "tests/fakes/http_server/loopback_http_server.h"
#include "tests/fakes/netsim/api/sim_dns_settings.h"
#include "tests/fakes/netsim/api/sim_session.h"
#include "tests/fakes/netsim/net_model.h"
#include "tests/fakes/netsim/sim_state.h"
#include "tests/fakes/netsim/wfp_sim.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

fs::path ExeDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

fs::path FakesDir() {
  std::wstring w = L"Z:";
  for (char c : std::string(MORVANE_FAKES_DIR_UNIX)) w.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return fs::path(w);
}

std::string Config(uint16_t socksPort) {
  std::ostringstream c;
  c << "{\"log\": {\"loglevel\": \"warning\"},\n"
    << " \"inbounds\": [{\"tag\": \"socks-in\", \"port\": " << socksPort
    << ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
    << " \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": "
       "[{\"address\": \"203.0.113.5\", \"port\": 443, \"users\": [{\"id\": "
       "\"6f1c0b7e-3a52-4c8e-9d11-2b7a0c9e5f31\", \"encryption\": \"none\"}]}]}},\n"
    << "   {\"tag\": \"direct\", \"protocol\": \"freedom\"}],\n"
    << " \"morvaneMeta\": {\"panelHost\": \"panel.example.test\"}}\n";
  return c.str();
}

// Longest answer of the lock-free queries while `active` is set.
struct QueryWatch {
  std::atomic<bool> active{false};
  std::atomic<bool> quit{false};
  std::atomic<int64_t> max_ns{0};
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      VpnController& vpn = VpnController::Instance();
      while (!quit) {
        if (!active) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        int64_t up = 0, down = 0;
        auto t0 = Clock::now();
        bool c = vpn.IsConnected();
        vpn.GetTraffic(&up, &down);
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        if (ns > max_ns) max_ns = ns;
        (void)c;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  void End() {
    quit = true;
    if (thread.joinable()) thread.join();
  }
};

// Commands the doubles logged ("route ADD ...", "netsh ...", "ipconfig ...").
std::vector<std::string> ChildCommands(const netsim::SimSession& sim) {
  std::vector<std::string> out;
  for (const std::string& line : sim.Commands()) {
    if (line.rfind("route ", 0) == 0 || line.rfind("netsh ", 0) == 0 || line.rfind("ipconfig", 0) == 0)
      out.push_back(line);
  }
  return out;
}

// The cost of each command line, run again alone on a scratch copy of the machine.
std::map<std::string, double> g_command_cost;

double CommandCost(const std::string& command) {
  auto it = g_command_cost.find(command);
  if (it != g_command_cost.end()) return it->second;
  auto t0 = Clock::now();
  RunHiddenCommand(command, 15000, false);
  double ms = Ms(Clock::now() - t0);
  g_command_cost[command] = ms;
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

struct XrayCosts {
  double validate = 0, listen = 0, probes = 0, launch_tun2socks = 0;
};

// The Xray steps of a connect, each timed alone with the same doubles.
XrayCosts MeasureXray(const fs::path& xrayFolder, const std::string& configText, uint16_t port) {
  XrayCosts c;
  fs::path cfg = ExeDir() / "bench_config.json";
  {
    FILE* f = _wfopen(cfg.c_str(), L"wb");
    fwrite(configText.data(), 1, configText.size(), f);
    fclose(f);
  }
  const fs::path xray = xrayFolder / "xray.exe";
  std::string quoted = "\"" + morvane::PathToNarrow(cfg) + "\"";
  {
    std::wstring line = morvane::Utf8ToWide(BuildChildCommandLine(xray, "run -test -config " + quoted));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    auto t0 = Clock::now();
    if (CreateProcessW(xray.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       xrayFolder.c_str(), &si, &pi)) {
      WaitForSingleObject(pi.hProcess, 15000);
      c.validate = Ms(Clock::now() - t0);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
  ChildProcess child;
  ChildLaunchOptions o;
  o.executable = xray;
  o.arguments = "-config " + quoted;
  o.working_dir = xrayFolder;
  auto t0 = Clock::now();
  if (LaunchChildWithPipes(o, child).started) {
    HandOffToReader(child.stdout_read_, "stdout", [](HANDLE h, std::string) { ReadPipeChunks(h, [](const std::string&) {}); });
    HandOffToReader(child.stderr_read_, "stderr", [](HANDLE h, std::string) { ReadPipeChunks(h, [](const std::string&) {}); });
    while (Ms(Clock::now() - t0) < 8000 && morvane::IsLoopbackPortFree(port))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    c.listen = Ms(Clock::now() - t0);
    auto p0 = Clock::now();
    ProbeViaSocks(port, ProbeUrl1());
    ProbeDirect(ProbeUrl1());
    c.probes = Ms(Clock::now() - p0);
    child.Terminate();
  }
  ChildProcess t2s;
  ChildLaunchOptions to;
  to.executable = xrayFolder / "tun2socks.exe";
  to.arguments = "-loglevel warn";
  to.working_dir = xrayFolder;
  auto l0 = Clock::now();
  if (LaunchChildWithPipes(to, t2s).started) c.launch_tun2socks = Ms(Clock::now() - l0);
  t2s.Terminate();
  fs::remove(cfg);
  return c;
}

}  // namespace

int main() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  const fs::path xrayFolder = ExeDir() / "xray";
  fs::create_directories(xrayFolder);
  for (const char* f : {"xray.exe", "tun2socks.exe", "wintun.dll"}) {
    fs::remove(xrayFolder / f);
    fs::copy_file(FakesDir() / f, xrayFolder / f);
  }
  for (const char* f : {"geoip.dat", "geosite.dat"}) {
    FILE* d = _wfopen((xrayFolder / f).c_str(), L"wb");
    fclose(d);
  }
  fs::remove_all(ExeDir() / "sim");
  netsim::SimSession sim(ExeDir() / "sim", FakesDir());
  netsim::InstallSimDnsSettingsApi();
  SetWfpApiForTesting(netsim::WfpSimApi());
  morvane::test::LoopbackHttpServer server(204);
  SetProbeUrlsForTesting(server.Url("/generate_204"), server.Url("/generate_204"));

  VpnController& vpn = VpnController::Instance();
  QueryWatch watch;
  watch.Start();
  const uint16_t port = morvane::FindFreeLoopbackPort();
  const std::string config = Config(port);
  const double pausesMs = 1500;

  std::vector<std::vector<std::string>> connectCommands, stopCommands;
  std::vector<double> connectTotals, stopTotals;
  vpn.Stop();
  for (int run = 0; run < 5; ++run) {
    sim.ClearCommands();
    std::string error;
    watch.active = true;
    auto t0 = Clock::now();
    if (!vpn.Start(config, false, &error)) {
      std::fprintf(stderr, "start failed: %s\n", error.c_str());
      return 1;
    }
    while (!vpn.IsConnected() && Ms(Clock::now() - t0) < 60000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double total = Ms(Clock::now() - t0);
    watch.active = false;
    if (!vpn.IsConnected()) {
      std::fprintf(stderr, "run %d: tunnel not ready\n", run + 1);
      return 1;
    }
    connectTotals.push_back(total);
    connectCommands.push_back(ChildCommands(sim));
    sim.ClearCommands();
    watch.active = true;
    auto s0 = Clock::now();
    vpn.Stop();
    stopTotals.push_back(Ms(Clock::now() - s0));
    watch.active = false;
    stopCommands.push_back(ChildCommands(sim));
  }
  watch.End();

  // Child costs, measured alone on a scratch copy of the machine.
  netsim::Machine keep = sim.Load();
  XrayCosts xray = MeasureXray(xrayFolder, config, port);
  std::vector<double> connectOverhead, stopOverhead;
  for (int run = 0; run < 5; ++run) {
    double childConnect = xray.validate + xray.listen + xray.probes + xray.launch_tun2socks;
    for (const std::string& c : connectCommands[run]) childConnect += CommandCost(c);
    double childStop = 0;
    for (const std::string& c : stopCommands[run]) childStop += CommandCost(c);
    netsim::SaveMachine(keep);
    double co = connectTotals[run] - pausesMs - childConnect;
    double so = stopTotals[run] - childStop;
    connectOverhead.push_back(co);
    stopOverhead.push_back(so);
    std::printf(
        "run %d: connect total %.0f ms = pauses %.0f + child %.0f (%zu commands, xray %.0f) + rest %.0f; "
        "stop total %.0f ms = child %.0f (%zu commands) + rest %.0f\n",
        run + 1, connectTotals[run], pausesMs, childConnect, connectCommands[run].size(),
        xray.validate + xray.listen + xray.probes, co, stopTotals[run], childStop,
        stopCommands[run].size(), so);
  }
  std::printf("connect_total_ms: %.0f\n", Median(connectTotals));
  std::printf("connect_overhead_ms: %.0f\n", Median(connectOverhead));
  std::printf("stop_overhead_ms: %.0f\n", Median(stopOverhead));
  std::printf("query_max_ms: %.3f\n", watch.max_ns.load() / 1e6);
  return 0;
}
