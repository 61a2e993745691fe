#include "engine/vpn/probes.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/common/text.h"
#include "engine/http/socks_http.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/adapter_names.h"
#include "engine/net/net_api.h"
#include "engine/net/net_commands.h"
#include "engine/net/route_queries.h"
#include "engine/vpn/vpn_text.h"

namespace {

constexpr uint32_t kProbeTimeoutMs = 5000;

struct ProbeUrls {
  std::mutex mutex;
  std::string first = "https://www.google.com/generate_204";
  std::string second = "https://cp.cloudflare.com/generate_204";
};

ProbeUrls& Urls() {
  static ProbeUrls urls;
  return urls;
}

// A WinHTTP handle closed with WinHttpCloseHandle.
class WinHttpHandle {
 public:
  explicit WinHttpHandle(HINTERNET h = nullptr) : h_(h) {}
  ~WinHttpHandle() {
    if (h_) WinHttpCloseHandle(h_);
  }
  WinHttpHandle(const WinHttpHandle&) = delete;
  WinHttpHandle& operator=(const WinHttpHandle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

std::string Dotted(DWORD networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkOrder;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

const char* YesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

std::string ProbeUrl1() {
  ProbeUrls& u = Urls();
  std::lock_guard<std::mutex> lock(u.mutex);
  return u.first;
}

std::string ProbeUrl2() {
  ProbeUrls& u = Urls();
  std::lock_guard<std::mutex> lock(u.mutex);
  return u.second;
}

void SetProbeUrlsForTesting(const std::string& first, const std::string& second) {
  ProbeUrls& u = Urls();
  std::lock_guard<std::mutex> lock(u.mutex);
  u.first = first;
  u.second = second;
}

int ProbeViaSocks(uint16_t port, const std::string& url) {
  if (port == 0) return -1;
  morvane::vpn::ProbeTarget target;
  if (!morvane::vpn::SplitProbeUrl(url, &target)) return -1;
  morvane::http::HttpRequestOptions options;
  options.method = "GET";
  options.url = std::string(target.secure ? "https://" : "http://") + target.host + ":" +
                std::to_string(target.port) + target.path;
  options.socks_port = port;
  options.user_agent = "Morvane/1.0";
  options.timeout_ms = kProbeTimeoutMs;
  morvane::http::HttpResult result = morvane::http::SendHttpRequest(options);
  if (!result.ok) return -1;
  return morvane::vpn::ProbeMilliseconds(result.elapsed_us);
}

int ProbeDirect(const std::string& url) {
  WinHttpHandle session(WinHttpOpen(L"Morvane/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return -1;
  morvane::vpn::ProbeTarget target;
  if (!morvane::vpn::SplitProbeUrl(url, &target)) return -1;
  const std::wstring host = morvane::Utf8ToWide(target.host);
  const std::wstring path = morvane::Utf8ToWide(target.path);
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  {
    WinHttpHandle connection(WinHttpConnect(session.get(), host.c_str(), target.port, 0));
    if (connection) {
      WinHttpHandle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               target.secure ? WINHTTP_FLAG_SECURE : 0));
      if (request) {
        const int t = static_cast<int>(kProbeTimeoutMs);
        WinHttpSetTimeouts(request.get(), t, t, t, t);
        ok = WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
             WinHttpReceiveResponse(request.get(), nullptr);
      }
    }
  }
  const auto end = std::chrono::steady_clock::now();
  if (!ok) return -1;
  return morvane::vpn::ProbeMilliseconds(
      std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}

bool BestRouteViaTunnel() {
  in_addr nextHop{}, target{};
  inet_pton(AF_INET, kTunnelNextHop, &nextHop);
  inet_pton(AF_INET, "1.0.0.1", &target);
  const uint32_t tunnelIndex = GetTunnelInterfaceIndex();
  MIB_IPFORWARDROW row{};
  DWORD err = NetApiTable().GetBestRoute(target.s_addr, 0, &row);
  if (err != NO_ERROR) {
    TunnelLog::Write("diag: GetBestRoute(1.0.0.1) failed err=" + std::to_string(err) +
                     " (ignored if table metric wins)");
    return false;
  }
  TunnelLog::Write("diag: best_route 1.0.0.1 via " + Dotted(row.dwForwardNextHop) +
                   " if=" + std::to_string(row.dwForwardIfIndex) +
                   " metric=" + std::to_string(row.dwForwardMetric1));
  return (tunnelIndex != 0 && tunnelIndex == row.dwForwardIfIndex) ||
         row.dwForwardNextHop == nextHop.s_addr;
}

void LogIPv4DefaultRoutes() {
  ULONG size = 0;
  if (NetApiTable().GetIpForwardTable(nullptr, &size, TRUE) != ERROR_INSUFFICIENT_BUFFER) {
    TunnelLog::Write("diag: GetIpForwardTable size failed");
    return;
  }
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
  if (NetApiTable().GetIpForwardTable(table, &size, TRUE) != NO_ERROR) {
    TunnelLog::Write("diag: GetIpForwardTable failed");
    return;
  }
  int count = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& r = table->table[i];
    if (r.dwForwardDest != 0 || r.dwForwardMask != 0) continue;
    TunnelLog::Write("diag: IPv4 default via " + Dotted(r.dwForwardNextHop) +
                     " if=" + std::to_string(r.dwForwardIfIndex) +
                     " metric=" + std::to_string(r.dwForwardMetric1));
    ++count;
  }
  TunnelLog::Write("diag: IPv4 default route count=" + std::to_string(count));
}

void LogConnectDiagnostics(const std::string& physicalGateway, const std::string& serverAddress) {
  TunnelLog::Write("=== connect diagnostics begin ===");
  TunnelLog::Write(std::string("diag: adapter_listed=") + YesNo(IsTunnelAdapterPresent()));
  TunnelLog::Write(std::string("diag: adapter_ip_10.0.85.2=") + YesNo(TunnelHasAddress()));
  TunnelLog::Write(std::string("diag: default_listed_Morvane=") +
                   YesNo(TunnelDefaultRouteListed()));
  TunnelLog::Write(std::string("diag: default_metric_wins=") + YesNo(TunnelDefaultRouteWins()));
  const bool best = BestRouteViaTunnel();
  TunnelLog::Write(std::string("diag: best_route_via_Morvane=") + YesNo(best));
  TunnelLog::Write(std::string("diag: ipv6_default_present=") + YesNo(HasIPv6DefaultRoute()));
  TunnelLog::Write("diag: physical_gateway=" +
                   (physicalGateway.empty() ? std::string("(empty)") : physicalGateway));
  if (!serverAddress.empty()) TunnelLog::Write("diag: server_bypass_ip=" + serverAddress);
  LogIPv4DefaultRoutes();
  TunnelLog::Write("=== connect diagnostics end ===");
}
