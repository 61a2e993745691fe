// VPN-mode connect and stop under Windows with instant doubles, five times.
//
// For every run it prints the total time from VpnController::Start to the
// ready tunnel, the fixed pauses of the sequence, the wall time the engine
// spent inside calls that run a child program (hidden commands, Xray runs,
// child creation, waits for a child; reported by the engine's child-call
// observer), the time spent inside the simulated system calls (IP Helper,
// SetupAPI, WFP, DNS settings: the call tables are wrapped here), and the
// remainder (our own code); the same for the stop. Spans on several threads
// count once (their union). A thread keeps asking IsConnected and GetTraffic
// during every start and stop; each answer is timed alone.
#include <winsock2.h>
#include <windows.h>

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
#include "engine/process/child_timing.h"
#include "engine/leak/dns_settings_api.h"
#include "engine/net/net_api.h"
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

// Answer times of the lock-free queries while `active` is set.
struct QueryWatch {
  std::atomic<bool> active{false};
  std::atomic<bool> quit{false};
  std::vector<int64_t> connected_ns, traffic_ns;  // the watch thread's own
  int64_t max_connected_ns = 0, max_traffic_ns = 0;
  std::thread thread;

  void Start() {
    connected_ns.reserve(1 << 20);
    traffic_ns.reserve(1 << 20);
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
        const int64_t a = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        const int64_t b = std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
        max_connected_ns = std::max(max_connected_ns, a);
        max_traffic_ns = std::max(max_traffic_ns, b);
        if (connected_ns.size() < connected_ns.capacity()) {  // the median from the first million
          connected_ns.push_back(a);
          traffic_ns.push_back(b);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  void End() {
    quit = true;
    if (thread.joinable()) thread.join();
  }
};

// Spans reported by the engine (child calls) and by the wrapped call tables.
enum class SpanKind { kChild, kPlatform };
struct Span {
  SpanKind kind;
  Clock::time_point begin, end;
};
std::mutex g_span_mutex;
std::vector<Span> g_spans;

void Record(SpanKind kind, Clock::time_point b, Clock::time_point e) {
  std::lock_guard<std::mutex> lock(g_span_mutex);
  g_spans.push_back({kind, b, e});
}

void OnChildCall(ChildCallKind, Clock::time_point b, Clock::time_point e) { Record(SpanKind::kChild, b, e); }

struct PlatformTimer {
  Clock::time_point begin = Clock::now();
  ~PlatformTimer() { Record(SpanKind::kPlatform, begin, Clock::now()); }
};

// A table member that times the call of the same member of a saved table.
template <typename Table, const Table* Inner, auto Member, typename F>
struct Thunk;
template <typename Table, const Table* Inner, auto Member, typename R, typename... A>
struct Thunk<Table, Inner, Member, R(WINAPI*)(A...)> {
  static R WINAPI Call(A... a) {
    PlatformTimer t;
    return (Inner->*Member)(a...);
  }
};

NetApi g_net_inner, g_net_timed;
WfpApi g_wfp_inner, g_wfp_timed;
DnsSettingsApi g_dns_inner, g_dns_timed;

#define MORVANE_WRAP(T, inner, timed, m) timed.m = Thunk<T, &inner, &T::m, decltype(T::m)>::Call

void InstallTimedTables() {
  g_net_inner = NetApiTable();
  g_net_timed = g_net_inner;
#define W(m) MORVANE_WRAP(NetApi, g_net_inner, g_net_timed, m)
  W(GetAdaptersAddresses); W(GetIpForwardTable); W(GetIpForwardTable2); W(FreeMibTable);
  W(DeleteIpForwardEntry); W(GetBestRoute); W(GetBestInterface); W(InitializeIpInterfaceEntry);
  W(GetIpInterfaceEntry); W(SetIpInterfaceEntry); W(InitializeUnicastIpAddressEntry);
  W(DeleteUnicastIpAddressEntry); W(getaddrinfo); W(freeaddrinfo); W(CoCreateInstance);
  W(SetupDiGetClassDevsW); W(SetupDiEnumDeviceInfo); W(SetupDiGetDeviceRegistryPropertyW);
  W(SetupDiGetDeviceInstanceIdW); W(SetupDiDestroyDeviceInfoList); W(SetupDiCreateDeviceInfoList);
  W(SetupDiOpenDeviceInfoW); W(SetupDiSetClassInstallParamsW); W(SetupDiCallClassInstaller);
#undef W
  SetNetApiForTesting(&g_net_timed);

  g_wfp_inner = Wfp();
  g_wfp_timed = g_wfp_inner;
#define W(m) MORVANE_WRAP(WfpApi, g_wfp_inner, g_wfp_timed, m)
  W(FwpmEngineOpen0); W(FwpmEngineClose0); W(FwpmTransactionBegin0); W(FwpmTransactionCommit0);
  W(FwpmTransactionAbort0); W(FwpmProviderAdd0); W(FwpmProviderDeleteByKey0); W(FwpmSubLayerAdd0);
  W(FwpmSubLayerDeleteByKey0); W(FwpmFilterAdd0); W(FwpmFilterDeleteById0);
  W(FwpmFilterCreateEnumHandle0); W(FwpmFilterEnum0); W(FwpmFilterDestroyEnumHandle0);
  W(FwpmFreeMemory0); W(FwpmGetAppIdFromFileName0);
#undef W
  SetWfpApiForTesting(&g_wfp_timed);

  g_dns_inner = DnsSettings();
  g_dns_timed = g_dns_inner;
#define W(m) MORVANE_WRAP(DnsSettingsApi, g_dns_inner, g_dns_timed, m)
  W(GetInterfaceDnsSettings); W(FreeInterfaceDnsSettings);
#undef W
  SetDnsSettingsApiForTesting(&g_dns_timed);
}

double UnionMs(std::vector<std::pair<Clock::time_point, Clock::time_point>> spans) {
  std::sort(spans.begin(), spans.end());
  Clock::duration covered{0};
  Clock::time_point end{};
  for (const auto& sp : spans) {
    if (sp.second <= end) continue;
    covered += sp.second - std::max(sp.first, end);
    end = sp.second;
  }
  return Ms(covered);
}

struct PhaseSplit {
  double child = 0, platform = 0;
};

// Child time and the further time in platform calls within [from, to]; the
// spans of the phase are taken out of the record.
PhaseSplit TakeSplit(Clock::time_point from, Clock::time_point to) {
  std::vector<Span> spans;
  {
    std::lock_guard<std::mutex> lock(g_span_mutex);
    spans.swap(g_spans);
  }
  std::vector<std::pair<Clock::time_point, Clock::time_point>> child, all;
  for (const Span& s : spans) {
    auto b = std::max(s.begin, from), e = std::min(s.end, to);
    if (e <= b) continue;
    all.push_back({b, e});
    if (s.kind == SpanKind::kChild) child.push_back({b, e});
  }
  PhaseSplit p;
  p.child = UnionMs(child);
  p.platform = UnionMs(all) - p.child;
  return p;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

double Percentile(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))] / 1e6;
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

  InstallTimedTables();
  SetChildCallObserverForTesting(&OnChildCall);

  VpnController& vpn = VpnController::Instance();
  QueryWatch watch;
  watch.Start();
  const uint16_t port = morvane::FindFreeLoopbackPort();
  const std::string config = Config(port);
  const double pausesMs = 1500;

  std::vector<double> connectTotals, stopTotals, connectOverhead, stopOverhead;
  vpn.Stop();
  for (int run = 0; run < 5; ++run) {
    std::string error;
    watch.active = true;
    TakeSplit(Clock::now(), Clock::now());
    auto t0 = Clock::now();
    if (!vpn.Start(config, false, &error)) {
      std::fprintf(stderr, "start failed: %s\n", error.c_str());
      return 1;
    }
    while (!vpn.IsConnected() && Ms(Clock::now() - t0) < 60000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t1 = Clock::now();
    watch.active = false;
    if (!vpn.IsConnected()) {
      std::fprintf(stderr, "run %d: tunnel not ready\n", run + 1);
      return 1;
    }
    const double total = Ms(t1 - t0);
    const PhaseSplit c = TakeSplit(t0, t1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watch.active = true;
    TakeSplit(Clock::now(), Clock::now());
    auto s0 = Clock::now();
    vpn.Stop();
    auto s1 = Clock::now();
    watch.active = false;
    const double stopTotal = Ms(s1 - s0);
    const PhaseSplit st = TakeSplit(s0, s1);
    const double co = total - pausesMs - c.child - c.platform;
    const double so = stopTotal - st.child - st.platform;
    connectTotals.push_back(total);
    stopTotals.push_back(stopTotal);
    connectOverhead.push_back(co);
    stopOverhead.push_back(so);
    std::printf(
        "run %d: connect total %.0f ms = pauses %.0f + child %.0f + platform calls %.0f + rest %.0f; "
        "stop total %.0f ms = child %.0f + platform calls %.0f + rest %.0f\n",
        run + 1, total, pausesMs, c.child, c.platform, co, stopTotal, st.child, st.platform, so);
  }
  watch.End();
  SetChildCallObserverForTesting(nullptr);

  std::vector<int64_t> both = watch.connected_ns;
  both.insert(both.end(), watch.traffic_ns.begin(), watch.traffic_ns.end());
  std::printf(
      "query answers during start/stop (median of the first %zu calls each, max of all): IsConnected median %.4f max %.3f ms, "
      "GetTraffic median %.4f max %.3f ms, both p99.9 %.3f ms\n",
      watch.connected_ns.size(), Percentile(watch.connected_ns, 0.5), watch.max_connected_ns / 1e6,
      Percentile(watch.traffic_ns, 0.5), watch.max_traffic_ns / 1e6, Percentile(both, 0.999));
  std::printf("connect_total_ms: %.0f\n", Median(connectTotals));
  std::printf("connect_overhead_ms: %.0f\n", Median(connectOverhead));
  std::printf("stop_overhead_ms: %.0f\n", Median(stopOverhead));
  std::printf("query_max_ms: %.3f\n", std::max(watch.max_connected_ns, watch.max_traffic_ns) / 1e6);
  return 0;
}
