// VPN-mode connect and stop under Wine with instant doubles, five times.
//
// For every run it prints the total time from VpnController::Start to the
// ready tunnel, the fixed pauses of the sequence, the time spent in child
// programs, and the remainder (our own code); the same for the stop. The
// child time is the union of the lifetimes (as Windows records them) of the
// short children the engine started during the phase: every cmd.exe with
// its route/netsh/ipconfig, and the Xray configuration test. Waiting for the
// long-running Xray to listen and the two probes through it are timed alone
// with the same doubles and added. A thread keeps asking IsConnected and
// GetTraffic during every start and stop and keeps the longest answer time.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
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
  std::atomic<int64_t> max_connected_ns{0};
  std::atomic<int64_t> max_traffic_ns{0};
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
        auto t1 = Clock::now();
        vpn.GetTraffic(&up, &down);
        auto t2 = Clock::now();
        (void)c;
        int64_t a = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        int64_t b = std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
        if (a > max_connected_ns) max_connected_ns = a;
        if (b > max_traffic_ns) max_traffic_ns = b;
        if (std::max(a, b) > max_ns) max_ns = std::max(a, b);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  void End() {
    quit = true;
    if (thread.joinable()) thread.join();
  }
};

// Short children of this process: their lifetimes, from the process list
// polled while a phase runs and the times Windows keeps for each process.
struct ChildWatch {
  std::atomic<bool> active{false};
  std::atomic<bool> quit{false};
  std::mutex mutex;
  std::map<DWORD, HANDLE> seen;
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      const DWORD self = GetCurrentProcessId();
      while (!quit) {
        if (active) Poll(self);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void Poll(DWORD self) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
      if (e.th32ParentProcessID != self) continue;
      std::wstring exe = e.szExeFile;
      std::transform(exe.begin(), exe.end(), exe.begin(), ::towlower);
      if (exe != L"cmd.exe" && exe != L"xray.exe") continue;
      std::lock_guard<std::mutex> lock(mutex);
      if (seen.count(e.th32ProcessID)) continue;
      HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, e.th32ProcessID);
      if (h) seen[e.th32ProcessID] = h;
    }
    CloseHandle(snap);
  }
  // Milliseconds covered by the children that ended, within [from, to] (FILETIME units).
  double TakeUnion(ULONGLONG from, ULONGLONG to) {
    std::vector<std::pair<ULONGLONG, ULONGLONG>> spans;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = seen.begin(); it != seen.end();) {
      FILETIME c, x, k, u;
      bool ended = WaitForSingleObject(it->second, 0) == WAIT_OBJECT_0;
      if (ended && GetProcessTimes(it->second, &c, &x, &k, &u)) {
        ULONGLONG b = (ULONGLONG(c.dwHighDateTime) << 32) | c.dwLowDateTime;
        ULONGLONG e = (ULONGLONG(x.dwHighDateTime) << 32) | x.dwLowDateTime;
        // Only children started within the phase; the long-running Xray of
        // the session ends in the stop but is no command of it.
        e = std::min(e, to);
        if (b >= from && e > b) spans.push_back({b, e});
      }
      if (ended) {
        CloseHandle(it->second);
        it = seen.erase(it);
      } else {
        ++it;  // a long-running child: not a command
      }
    }
    std::sort(spans.begin(), spans.end());
    ULONGLONG covered = 0, end = 0;
    for (const auto& sp : spans) {
      if (sp.second <= end) continue;
      covered += sp.second - std::max(sp.first, end);
      end = sp.second;
    }
    return covered / 10000.0;
  }
  void End() {
    quit = true;
    if (thread.joinable()) thread.join();
  }
};

ULONGLONG Now() {
  FILETIME f;
  GetSystemTimePreciseAsFileTime(&f);
  return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

struct XrayCosts {
  double listen = 0, probes = 0;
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
  fs::remove(cfg);
  return c;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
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

  ChildWatch children;
  children.Start();
  std::vector<double> connectTotals, stopTotals, connectChild, stopChild;
  vpn.Stop();
  for (int run = 0; run < 5; ++run) {
    std::string error;
    watch.active = true;
    children.active = true;
    ULONGLONG f0 = Now();
    auto t0 = Clock::now();
    if (!vpn.Start(config, false, &error)) {
      std::fprintf(stderr, "start failed: %s\n", error.c_str());
      return 1;
    }
    while (!vpn.IsConnected() && Ms(Clock::now() - t0) < 60000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double total = Ms(Clock::now() - t0);
    ULONGLONG f1 = Now();
    watch.active = false;
    if (!vpn.IsConnected()) {
      std::fprintf(stderr, "run %d: tunnel not ready\n", run + 1);
      return 1;
    }
    connectTotals.push_back(total);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    connectChild.push_back(children.TakeUnion(f0, f1));
    watch.active = true;
    ULONGLONG s0f = Now();
    auto s0 = Clock::now();
    vpn.Stop();
    stopTotals.push_back(Ms(Clock::now() - s0));
    ULONGLONG s1f = Now();
    watch.active = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopChild.push_back(children.TakeUnion(s0f, s1f));
    children.active = false;
  }
  watch.End();
  children.End();

  XrayCosts xray = MeasureXray(xrayFolder, config, port);
  std::vector<double> connectOverhead, stopOverhead;
  for (int run = 0; run < 5; ++run) {
    double childConnect = connectChild[run] + xray.listen + xray.probes;
    double co = connectTotals[run] - pausesMs - childConnect;
    double so = stopTotals[run] - stopChild[run];
    connectOverhead.push_back(co);
    stopOverhead.push_back(so);
    std::printf(
        "run %d: connect total %.0f ms = pauses %.0f + child %.0f (commands %.0f, xray listen+probes %.0f) + "
        "rest %.0f; stop total %.0f ms = child %.0f + rest %.0f\n",
        run + 1, connectTotals[run], pausesMs, childConnect, connectChild[run], xray.listen + xray.probes, co,
        stopTotals[run], stopChild[run], so);
  }
  std::printf("longest answers during start/stop: IsConnected %.3f ms, GetTraffic %.3f ms\n",
              watch.max_connected_ns.load() / 1e6, watch.max_traffic_ns.load() / 1e6);
  std::printf("connect_total_ms: %.0f\n", Median(connectTotals));
  std::printf("connect_overhead_ms: %.0f\n", Median(connectOverhead));
  std::printf("stop_overhead_ms: %.0f\n", Median(stopOverhead));
  std::printf("query_max_ms: %.3f\n", watch.max_ns.load() / 1e6);
  return 0;
}
