#include "engine/net/route_queries.h"

#include <ws2tcpip.h>

#include <climits>
#include <cstdio>

#include "engine/log/tunnel_log.h"
#include "engine/net/adapter_names.h"
#include "engine/net/net_api.h"
#include "engine/net/net_commands.h"
#include "engine/process/child_launch.h"
#include "engine/process/child_process.h"
#include "engine/process/child_timing.h"

namespace {

bool IsDefaultRow(const MIB_IPFORWARDROW& r) { return r.dwForwardDest == 0 && r.dwForwardMask == 0; }

bool IsTunnelRow(const MIB_IPFORWARDROW& r, uint32_t tunnelIndex, uint32_t tunnelHop) {
  return r.dwForwardNextHop == tunnelHop || (tunnelIndex != 0 && r.dwForwardIfIndex == tunnelIndex);
}

uint32_t Ipv4Value(const char* dotted, bool& ok) {
  IN_ADDR a{};
  ok = inet_pton(AF_INET, dotted, &a) == 1;
  return a.s_addr;
}

std::string DottedText(uint32_t networkOrder) {
  IN_ADDR a{};
  a.s_addr = networkOrder;
  char buf[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, buf, sizeof(buf)) ? buf : "";
}

// The IPv4 adapter list (family AF_INET, no multicast, no DNS servers, with prefixes).
bool ReadIpv4Adapters(std::vector<BYTE>& buffer) {
  const NetApi& api = NetApiTable();
  const ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_PREFIX;
  ULONG size = 0;
  if (api.GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) return false;
  buffer.assign(size, 0);
  return api.GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                  &size) == NO_ERROR;
}

// Reads "\d{1,3}" then, for the first three parts, a dot; the whole of an
// ECMAScript match of \d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3} starting at `p`.
bool MatchDottedAt(const std::string& s, size_t p, std::string& out) {
  size_t start = p;
  for (int part = 0; part < 4; ++part) {
    size_t digits = 0;
    while (p + digits < s.size() && digits < 3 && s[p + digits] >= '0' && s[p + digits] <= '9') ++digits;
    if (digits == 0) return false;
    p += digits;
    if (part < 3) {
      if (p >= s.size() || s[p] != '.') return false;
      ++p;
    }
  }
  out = s.substr(start, p - start);
  return true;
}

bool IsRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

int ChoosePhysicalDefaultRoute(const std::vector<MIB_IPFORWARDROW>& rows, uint32_t tunnelIndex, uint32_t tunnelHop) {
  int best = -1;
  uint32_t bestMetric = UINT32_MAX;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (!IsDefaultRow(r) || r.dwForwardNextHop == 0 || r.dwForwardNextHop == tunnelHop) continue;
    if (tunnelIndex != 0 && r.dwForwardIfIndex == tunnelIndex) continue;
    if (r.dwForwardMetric1 < bestMetric) {
      bestMetric = r.dwForwardMetric1;
      best = static_cast<int>(i);
    }
  }
  return best;
}

bool TunnelDefaultRouteListedIn(const std::vector<MIB_IPFORWARDROW>& rows, uint32_t tunnelIndex, uint32_t tunnelHop) {
  for (const auto& r : rows)
    if (IsDefaultRow(r) && IsTunnelRow(r, tunnelIndex, tunnelHop)) return true;
  return false;
}

bool TunnelDefaultRouteWinsIn(const std::vector<MIB_IPFORWARDROW>& rows, uint32_t tunnelIndex, uint32_t tunnelHop) {
  uint32_t overall = UINT32_MAX, tunnel = UINT32_MAX;
  bool any = false;
  for (const auto& r : rows) {
    if (!IsDefaultRow(r)) continue;
    if (r.dwForwardMetric1 < overall) overall = r.dwForwardMetric1;
    if (IsTunnelRow(r, tunnelIndex, tunnelHop)) {
      any = true;
      if (r.dwForwardMetric1 < tunnel) tunnel = r.dwForwardMetric1;
    }
  }
  return any && tunnel <= overall;
}

std::string GatewayFromIpconfigText(const std::string& text) {
  static const std::string kLabel = "Default Gateway";
  for (size_t at = text.find(kLabel); at != std::string::npos; at = text.find(kLabel, at + 1)) {
    size_t colon = text.find(':', at + kLabel.size());
    if (colon == std::string::npos) return "";
    size_t p = colon + 1;
    size_t blanks = 0;
    while (p < text.size() && IsRegexSpace(text[p])) ++p, ++blanks;
    std::string found;
    if (blanks == 0 || !MatchDottedAt(text, p, found)) continue;
    // A part above 255 is no address; the tunnel's own next hop is no physical gateway.
    if (!IsDottedIPv4(found) || found == kTunnelNextHop) continue;
    return found;
  }
  return "";
}

bool ReadIpv4RouteTable(std::vector<MIB_IPFORWARDROW>& rows) {
  const NetApi& api = NetApiTable();
  ULONG size = 0;
  if (api.GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<BYTE> buffer(size, 0);
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
  if (api.GetIpForwardTable(table, &size, TRUE) != NO_ERROR) return false;
  rows.assign(table->table, table->table + table->dwNumEntries);
  return true;
}

uint32_t GetTunnelInterfaceIndex() {
  TunnelAdapter t;
  return FindTunnelAdapter(&t) ? t.ifIndex : 0;
}

namespace {

constexpr uint32_t kIpconfigTimeoutMs = 5000;

// The physical default route's row, or false.
bool PhysicalDefaultRoute(MIB_IPFORWARDROW& out) {
  bool ok = false;
  uint32_t hop = Ipv4Value(kTunnelNextHop, ok);
  uint32_t tunnel = GetTunnelInterfaceIndex();
  std::vector<MIB_IPFORWARDROW> rows;
  if (!ReadIpv4RouteTable(rows)) return false;
  int pick = ChoosePhysicalDefaultRoute(rows, tunnel, hop);
  if (pick < 0) return false;
  out = rows[static_cast<size_t>(pick)];
  return true;
}

std::string GatewayFromIpconfig() {
  std::string text;
  {
    ChildCallTimer timer(ChildCallKind::kCommand);
    // ipconfig.exe by its full path, hidden, inheriting nothing but its
    // output pipe, started in the system folder.
    std::wstring folder = EngineSystemFolder();
    if (folder.empty()) return "";
    ChildLaunchOptions options;
    options.executable = std::filesystem::path(folder) / L"ipconfig.exe";
    options.working_dir = folder;
    CapturedRun run = RunCaptured(options, kIpconfigTimeoutMs);
    if (!run.started) return "";
    text = run.output;
  }
  std::string gateway = GatewayFromIpconfigText(text);
  if (!gateway.empty()) TunnelLog::Write("diag: gateway from ipconfig fallback=" + gateway);
  return gateway;
}

}  // namespace

std::string GetPhysicalGateway() {
  MIB_IPFORWARDROW row{};
  if (PhysicalDefaultRoute(row)) return DottedText(row.dwForwardNextHop);
  return GatewayFromIpconfig();
}

OnLinkUplink OnLinkUplinkOf(const MIB_IPFORWARDROW& defaultRow, const std::vector<uint32_t>& interfaceAddresses) {
  OnLinkUplink out;
  const uint32_t hop = ntohl(defaultRow.dwForwardNextHop);
  if (hop == 0) return out;
  for (uint32_t own : interfaceAddresses) {
    if (own != hop) continue;
    out.address = hop;
    out.ifIndex = defaultRow.dwForwardIfIndex;
    break;
  }
  return out;
}

OnLinkUplink GetOnLinkUplink() {
  MIB_IPFORWARDROW row{};
  std::vector<BYTE> buffer;
  if (!PhysicalDefaultRoute(row) || !ReadIpv4Adapters(buffer)) return {};
  std::vector<uint32_t> addresses;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->IfIndex != row.dwForwardIfIndex) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa && sa->sa_family == AF_INET)
        addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    }
  }
  return OnLinkUplinkOf(row, addresses);
}

std::string GetPhysicalUplinkFingerprint() {
  MIB_IPFORWARDROW row{};
  if (!PhysicalDefaultRoute(row)) return "";
  return DottedText(row.dwForwardNextHop) + "|" + std::to_string(row.dwForwardIfIndex);
}

bool TunnelDefaultRouteListed() {
  bool ok = false;
  uint32_t hop = Ipv4Value(kTunnelNextHop, ok);
  if (!ok) return false;
  uint32_t tunnel = GetTunnelInterfaceIndex();
  std::vector<MIB_IPFORWARDROW> rows;
  return ReadIpv4RouteTable(rows) && TunnelDefaultRouteListedIn(rows, tunnel, hop);
}

bool TunnelDefaultRouteWins() {
  bool ok = false;
  uint32_t hop = Ipv4Value(kTunnelNextHop, ok);
  if (!ok) return false;
  uint32_t tunnel = GetTunnelInterfaceIndex();
  std::vector<MIB_IPFORWARDROW> rows;
  return ReadIpv4RouteTable(rows) && TunnelDefaultRouteWinsIn(rows, tunnel, hop);
}

bool TunnelHasAddress() {
  bool ok = false;
  uint32_t address = Ipv4Value(kTunnelAddress, ok);
  std::vector<BYTE> buffer;
  if (!ok || !ReadIpv4Adapters(buffer)) return false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (!a->FriendlyName || !IsOwnAdapterName(a->FriendlyName)) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa && sa->sa_family == AF_INET && reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == address)
        return true;
    }
  }
  return false;
}

bool HasIPv6DefaultRoute() {
  const NetApi& api = NetApiTable();
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (api.GetIpForwardTable2(AF_INET6, &table) != NO_ERROR || !table) return false;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const auto& prefix = table->Table[i].DestinationPrefix;
    found = prefix.Prefix.si_family == AF_INET6 && prefix.PrefixLength == 0;
  }
  api.FreeMibTable(table);
  return found;
}

bool IsTunnelAdapterPresent() { return !FindTunnelAdapterName().empty(); }

std::vector<std::string> ResolveIPv4(const std::string& host) {
  std::vector<std::string> out;
  if (host.empty()) return out;
  // An address literal stands for itself in its strict form and is never
  // handed to the resolver, which would read "010.1.1.1" as octal.
  if (LooksLikeIPv4Literal(host)) {
    if (IsDottedIPv4(host)) out.push_back(host);
    return out;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return out;
  const NetApi& api = NetApiTable();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (api.getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0) {
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
      std::string text = DottedText(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      bool seen = false;
      for (const auto& s : out) seen = seen || s == text;
      if (!text.empty() && !seen) out.push_back(text);
    }
    api.freeaddrinfo(result);
  }
  WSACleanup();
  return out;
}
