// Removal of the tunnel's routes and address through the IP Helper interface,
// acting on what the system shows now (fit for crash recovery, safe to repeat).
#include <ws2tcpip.h>

#include "engine/records/record_owner.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/adapter_names.h"
#include "engine/net/bypass_routes.h"
#include "engine/net/net_api.h"
#include "engine/net/net_commands.h"
#include "engine/net/route_queries.h"
#include "engine/process/child_process.h"

void DeleteHostRoutes(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  std::vector<MIB_IPFORWARDROW> rows;
  if (!ReadIpv4RouteTable(rows)) return;
  std::vector<uint32_t> targets;
  for (const auto& text : addresses) {
    IN_ADDR a{};
    if (inet_pton(AF_INET, text.c_str(), &a) == 1) targets.push_back(a.s_addr);
  }
  const NetApi& api = NetApiTable();
  for (const auto& row : rows) {
    if (row.dwForwardMask != 0xFFFFFFFFu) continue;
    for (uint32_t t : targets) {
      if (row.dwForwardDest == t) {
        MIB_IPFORWARDROW copy = row;
        api.DeleteIpForwardEntry(&copy);
        break;
      }
    }
  }
}

int DropTunnelDefaultRoutes() {
  // The tunnel of a session that still runs in another process is its own.
  if (RecordsHeldByAnotherLiveProcess()) return 0;
  IN_ADDR hop{};
  if (inet_pton(AF_INET, kTunnelNextHop, &hop) != 1) return 0;
  uint32_t tunnel = GetTunnelInterfaceIndex();
  std::vector<MIB_IPFORWARDROW> rows;
  if (!ReadIpv4RouteTable(rows)) return 0;
  const NetApi& api = NetApiTable();
  int dropped = 0;
  for (const auto& row : rows) {
    if (row.dwForwardDest != 0 || row.dwForwardMask != 0) continue;
    if (row.dwForwardNextHop != hop.s_addr && !(tunnel != 0 && row.dwForwardIfIndex == tunnel)) continue;
    MIB_IPFORWARDROW copy = row;
    if (api.DeleteIpForwardEntry(&copy) == NO_ERROR) ++dropped;
  }
  RunHiddenCommand(TunnelDefaultRouteDeleteCommand(), 15000, false);
  if (dropped > 0) TunnelLog::Write("fast-disconnect: dropped " + std::to_string(dropped) + " Morvane default route(s)");
  return dropped;
}

bool ClearTunnelAddress() {
  if (RecordsHeldByAnotherLiveProcess()) return false;
  IN_ADDR address{};
  if (inet_pton(AF_INET, kTunnelAddress, &address) != 1) return false;
  const NetApi& api = NetApiTable();
  const ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_PREFIX;
  ULONG size = 0;
  if (api.GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) return false;
  std::vector<BYTE> buffer(size, 0);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (api.GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size) != NO_ERROR) return false;
  bool cleared = false;
  for (auto* a = list; a; a = a->Next) {
    if (!a->FriendlyName || !IsOwnAdapterName(a->FriendlyName)) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
      if (sin->sin_addr.s_addr != address.s_addr) continue;
      MIB_UNICASTIPADDRESS_ROW row;
      api.InitializeUnicastIpAddressEntry(&row);
      row.InterfaceLuid = a->Luid;
      row.InterfaceIndex = a->IfIndex;
      row.Address.Ipv4 = *sin;
      row.Address.si_family = AF_INET;
      if (api.DeleteUnicastIpAddressEntry(&row) == NO_ERROR) {
        TunnelLog::Write("fast-disconnect: cleared Morvane address 10.0.85.2");
        cleared = true;
      }
    }
  }
  return cleared;
}
