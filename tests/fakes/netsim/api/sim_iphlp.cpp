// IP Helper answered from the simulated machine.
#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/text.h"
#include "tests/fakes/netsim/api/sim_internal.h"
#include "tests/fakes/netsim/net_model.h"

namespace netsim::detail {

namespace {

// Converts UTF-8 text from the model to the UTF-16 strings that the adapter chain's wide fields
// hold.
std::wstring Wide(const std::string& s) { return morvane::Utf8ToWide(s); }

uint32_t NetOrder(const std::string& dotted) {
  uint32_t v = 0;
  ParseIPv4(dotted, v);
  return htonl(v);
}

// This is the inverse of NetOrder. It takes a DWORD as it sits in a Win32 row and turns it back
// into dotted text.
std::string FromNetOrder(DWORD v) { return FormatIPv4(ntohl(v)); }

// inet_pton returns 1 only on success. Both 0 (text that is not IPv6) and -1 map to false.
bool ParseIPv6(const std::string& text, IN6_ADDR& out) {
  return inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

// The buffer is larger than the longest IPv6 text and starts zeroed, so a failed inet_ntop gives
// an empty string.
std::string FormatIPv6(const IN6_ADDR& a) {
  char buf[64] = {};
  inet_ntop(AF_INET6, &a, buf, sizeof(buf));
  return buf;
}

// Lays out blocks one after another in the caller's buffer; with no buffer it
// only measures, so the same walk gives the size and then the data.
class Arena {
 public:
  // A null base puts the arena in measuring mode: Take hands out null but still advances used_.
  explicit Arena(BYTE* base) : base_(base) {}
  // Rounds the offset up to the alignment before taking n bytes. For example, with used_ at 13 and
  // align 8, the block starts at 16 and used_ ends at 16 + n.
  void* Take(size_t n, size_t align = 8) {
    used_ = (used_ + align - 1) / align * align;
    void* p = base_ ? base_ + used_ : nullptr;
    // Zeroing every block leaves each Next pointer and each field that is not set at zero, so
    // every chain ends without extra work.
    if (p) std::memset(p, 0, n);
    // used_ advances in both modes, so a measuring walk and a writing walk over the same input end
    // at the same total.
    used_ += n;
    return p;
  }
  size_t used() const { return used_; }

 private:
  BYTE* base_;
  size_t used_ = 0;
};

// Takes room for the string plus its terminator at wchar_t alignment. It returns null while
// measuring.
wchar_t* PutWide(Arena& a, const std::string& s) {
  std::wstring w = Wide(s);
  auto* p = static_cast<wchar_t*>(a.Take((w.size() + 1) * sizeof(wchar_t), 2));
  if (p) std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return p;
}

// Narrow strings need no alignment, so they pack tightly after the previous block.
char* PutNarrow(Arena& a, const std::string& s) {
  auto* p = static_cast<char*>(a.Take(s.size() + 1, 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A socket address for a text address of either family; false when it does not parse.
bool PutSockaddr(Arena& a, const std::string& text, uint32_t scope, SOCKET_ADDRESS& out, bool fill) {
  // IPv4 is tried first. Whichever family parses, the sockaddr's bytes are taken even when fill is
  // false, so measuring reserves the same space as writing.
  uint32_t v4 = 0;
  if (ParseIPv4(text, v4)) {
    auto* sin = static_cast<sockaddr_in*>(a.Take(sizeof(sockaddr_in)));
    if (fill && sin) {
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(v4);
      out.lpSockaddr = reinterpret_cast<sockaddr*>(sin);
      out.iSockaddrLength = sizeof(sockaddr_in);
    }
    return true;
  }
  IN6_ADDR v6;
  if (ParseIPv6(text, v6)) {
    auto* sin6 = static_cast<sockaddr_in6*>(a.Take(sizeof(sockaddr_in6)));
    if (fill && sin6) {
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = v6;
      // The scope id, which is the adapter index passed in, is set only for link-local addresses
      // (fe80::/10). Other IPv6 addresses keep scope 0.
      if (v6.s6_addr[0] == 0xfe && (v6.s6_addr[1] & 0xc0) == 0x80) sin6->sin6_scope_id = scope;
      out.lpSockaddr = reinterpret_cast<sockaddr*>(sin6);
      out.iSockaddrLength = sizeof(sockaddr_in6);
    }
    return true;
  }
  return false;
}

// Returns AF_INET, AF_INET6, or 0 for text that is neither.
int FamilyOf(const std::string& text) {
  uint32_t v = 0;
  if (ParseIPv4(text, v)) return AF_INET;
  IN6_ADDR a;
  return ParseIPv6(text, a) ? AF_INET6 : 0;
}

// The error a test asked a call to fail with (setting "fail_<Function>"), or 0.
DWORD FailCode(const Machine& m, const char* function) {
  // For example, the setting fail_GetAdaptersAddresses="5" makes that call return 5. Text that
  // strtoul cannot read gives 0, which means no forced failure.
  std::string v = m.Setting(std::string("fail_") + function);
  return v.empty() ? 0 : static_cast<DWORD>(std::strtoul(v.c_str(), nullptr, 10));
}

// AF_UNSPEC accepts every family, including the 0 that FamilyOf gives for text it cannot parse.
bool FamilyWanted(ULONG family, int f) { return family == AF_UNSPEC || static_cast<int>(family) == f; }

// Disabled adapters are listed only when the caller asks for GAA_FLAG_INCLUDE_ALL_INTERFACES.
bool Listed(const Adapter& a, ULONG flags) {
  return a.admin_enabled || (flags & GAA_FLAG_INCLUDE_ALL_INTERFACES);
}

// Writes (or measures) the adapter chain.
size_t LayOutAdapters(const Machine& m, ULONG family, ULONG flags, BYTE* base) {
  // This runs twice per call: first with a null base to measure, then into the caller's buffer.
  // Every Take below happens in both passes whether or not the entry pointer is null. If the write
  // pass took more than the measure pass, it would overrun the size the caller allocated.
  Arena arena(base);
  IP_ADAPTER_ADDRESSES* prev = nullptr;
  for (const Adapter& ad : m.adapters) {
    if (!Listed(ad, flags)) continue;
    // Entry fields are written only when aa is non-null. The string and address blocks that follow
    // are still taken in both passes.
    auto* aa = static_cast<IP_ADAPTER_ADDRESSES*>(arena.Take(sizeof(IP_ADAPTER_ADDRESSES)));
    if (aa) {
      aa->Length = sizeof(IP_ADAPTER_ADDRESSES);
      aa->IfIndex = ad.index;
      aa->Ipv6IfIndex = ad.index;
      aa->IfType = ad.type;
      aa->OperStatus = ad.up ? IfOperStatusUp : IfOperStatusDown;
      aa->Mtu = 1500;
      aa->Luid.Value = ad.luid;
      aa->Ipv4Metric = ad.metric;
      aa->Ipv6Metric = ad.metric6;
      aa->Flags = IP_ADAPTER_IPV4_ENABLED | IP_ADAPTER_IPV6_ENABLED | (ad.dhcp ? IP_ADAPTER_DHCP_ENABLED : 0);
      aa->TransmitLinkSpeed = aa->ReceiveLinkSpeed = 1000000000ull;
      // Adapters of type 24 get no physical address.
      aa->PhysicalAddressLength = ad.type == 24 ? 0 : 6;
      // Every other adapter gets six bytes, 0x10*i + index. For example, index 3 gives 03 13 23 33
      // 43 53.
      for (int i = 0; i < 6 && ad.type != 24; ++i) aa->PhysicalAddress[i] = static_cast<BYTE>(0x10 * i + ad.index);
      // Links each adapter to the previous one. The last Next stays zero from Take.
      if (prev) prev->Next = aa;
      prev = aa;
    }
    char* adapterName = PutNarrow(arena, ad.guid);
    // The DNS suffix is always empty. The same string also serves as the friendly name when that
    // name is skipped.
    wchar_t* suffix = PutWide(arena, "");
    wchar_t* desc = PutWide(arena, ad.description);
    // Skipping the friendly name also skips its Take, which keeps the two passes in step because
    // both see the same flags.
    wchar_t* friendly = (flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? nullptr : PutWide(arena, ad.name);
    if (aa) {
      aa->AdapterName = adapterName;
      aa->DnsSuffix = suffix;
      aa->Description = desc;
      aa->FriendlyName = friendly ? friendly : suffix;
    }

    // Unicast addresses and their prefixes.
    if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
      IP_ADAPTER_UNICAST_ADDRESS* prevU = nullptr;
      // IPv4 addresses come before IPv6 ones in the unicast chain.
      std::vector<std::string> all = ad.ipv4;
      all.insert(all.end(), ad.ipv6.begin(), ad.ipv6.end());
      for (const std::string& cidr : all) {
        std::string addr;
        int prefix = 0;
        // Entries that fail to split, or that belong to a family the caller did not ask for, are
        // skipped identically in both passes.
        if (!SplitCidr(cidr, addr, prefix) || !FamilyWanted(family, FamilyOf(addr))) continue;
        auto* u = static_cast<IP_ADAPTER_UNICAST_ADDRESS*>(arena.Take(sizeof(IP_ADAPTER_UNICAST_ADDRESS)));
        SOCKET_ADDRESS sa{};
        // The sockaddr is taken directly after its entry. In measuring mode u is null, so fill is
        // false and sa stays empty.
        PutSockaddr(arena, addr, ad.index, sa, u != nullptr);
        if (u) {
          u->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
          u->Address = sa;
          u->OnLinkPrefixLength = static_cast<UINT8>(prefix);
          // Only IPv4 addresses on a DHCP adapter report DHCP origins. Every IPv6 address reports
          // manual origins.
          u->PrefixOrigin = ad.dhcp && FamilyOf(addr) == AF_INET ? IpPrefixOriginDhcp : IpPrefixOriginManual;
          u->SuffixOrigin = ad.dhcp && FamilyOf(addr) == AF_INET ? IpSuffixOriginDhcp : IpSuffixOriginManual;
          u->DadState = IpDadStatePreferred;
          u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFFu;
          // The first address hangs off aa. Here aa is non-null because u came from the same
          // writing arena.
          if (prevU) prevU->Next = u; else aa->FirstUnicastAddress = u;
          prevU = u;
        }
      }
      // Prefixes are built only for IPv4 addresses and only inside the unicast branch, so
      // GAA_FLAG_SKIP_UNICAST drops them too.
      if (flags & GAA_FLAG_INCLUDE_PREFIX) {
        IP_ADAPTER_PREFIX* prevP = nullptr;
        for (const std::string& cidr : ad.ipv4) {
          std::string addr;
          int prefix = 0;
          uint32_t v = 0;
          if (!SplitCidr(cidr, addr, prefix) || !FamilyWanted(family, AF_INET) || !ParseIPv4(addr, v)) continue;
          auto* p = static_cast<IP_ADAPTER_PREFIX*>(arena.Take(sizeof(IP_ADAPTER_PREFIX)));
          SOCKET_ADDRESS sa{};
          PutSockaddr(arena, FormatIPv4(v & PrefixToMask(prefix)), ad.index, sa, p != nullptr);
          if (p) {
            p->Length = sizeof(IP_ADAPTER_PREFIX);
            p->Address = sa;
            p->PrefixLength = static_cast<ULONG>(prefix);
            if (prevP) prevP->Next = p; else aa->FirstPrefix = p;
            prevP = p;
          }
        }
      }
    }

    // DNS servers in effect.
    if (!(flags & GAA_FLAG_SKIP_DNS_SERVER)) {
      IP_ADAPTER_DNS_SERVER_ADDRESS* prevD = nullptr;
      // The effective IPv4 servers come first, then the IPv6 ones.
      std::vector<std::string> servers = ad.EffectiveDns4();
      for (const auto& s6 : ad.EffectiveDns6()) servers.push_back(s6);
      for (const std::string& s : servers) {
        // A server that does not parse is kept only for AF_UNSPEC. PutSockaddr then leaves its
        // address empty.
        if (!FamilyWanted(family, FamilyOf(s))) continue;
        auto* d = static_cast<IP_ADAPTER_DNS_SERVER_ADDRESS*>(arena.Take(sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS)));
        SOCKET_ADDRESS sa{};
        PutSockaddr(arena, s, ad.index, sa, d != nullptr);
        if (d) {
          d->Length = sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS);
          d->Address = sa;
          if (prevD) prevD->Next = d; else aa->FirstDnsServerAddress = d;
          prevD = d;
        }
      }
    }

    // Gateways: the next hops of the adapter's default routes.
    if (flags & GAA_FLAG_INCLUDE_GATEWAYS) {
      IP_ADAPTER_GATEWAY_ADDRESS* prevG = nullptr;
      for (const Route& r : m.routes) {
        // Only default routes (prefix length 0) on this adapter count as gateways.
        if (r.if_index != ad.index || r.prefix != 0) continue;
        // On-link default routes, whose next hop is the unspecified address, name no gateway.
        if (r.next_hop == "0.0.0.0" || r.next_hop == "::") continue;
        if (!FamilyWanted(family, r.family == 4 ? AF_INET : AF_INET6)) continue;
        auto* g = static_cast<IP_ADAPTER_GATEWAY_ADDRESS*>(arena.Take(sizeof(IP_ADAPTER_GATEWAY_ADDRESS)));
        SOCKET_ADDRESS sa{};
        PutSockaddr(arena, r.next_hop, ad.index, sa, g != nullptr);
        if (g) {
          g->Length = sizeof(IP_ADAPTER_GATEWAY_ADDRESS);
          g->Address = sa;
          if (prevG) prevG->Next = g; else aa->FirstGatewayAddress = g;
          prevG = g;
        }
      }
    }
  }
  // The same value results from both passes. The caller uses it as the required size.
  return arena.used();
}

ULONG WINAPI SimGetAdaptersAddresses(ULONG family, ULONG flags, PVOID, PIP_ADAPTER_ADDRESSES buffer,
                                     PULONG size) {
  // The family is checked before the state is loaded, so an invalid family never reads the state
  // file.
  if (!size || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  // The machine is loaded once, so the measuring and writing passes lay out the same state.
  Machine m = LoadMachine();
  if (DWORD fail = FailCode(m, "GetAdaptersAddresses")) return fail;
  bool any = false;
  // ERROR_NO_DATA is returned when no adapter would be listed under these flags, before any size
  // is reported.
  for (const auto& a : m.adapters) any = any || Listed(a, flags);
  if (!any) return ERROR_NO_DATA;
  size_t need = LayOutAdapters(m, family, flags, nullptr);
  // A null buffer is treated like a buffer that is too small. In both cases the caller receives
  // the needed size.
  if (!buffer || *size < need) {
    *size = static_cast<ULONG>(need);
    return ERROR_BUFFER_OVERFLOW;
  }
  LayOutAdapters(m, family, flags, reinterpret_cast<BYTE*>(buffer));
  return NO_ERROR;
}

// IPv4 routes of interfaces that are present, as the old forward table shows them.
struct Row4 {
  // The row as the old forward table reports it, in network byte order.
  MIB_IPFORWARDROW row;
  // The index of the route in m.routes, so that a match can be erased from the model.
  size_t state_pos;
};

// Skips non-IPv4 routes and routes whose adapter is missing or administratively disabled. Rows
// keep the order of m.routes.
std::vector<Row4> Rows4(const Machine& m) {
  std::vector<Row4> rows;
  for (size_t i = 0; i < m.routes.size(); ++i) {
    const Route& r = m.routes[i];
    if (r.family != 4) continue;
    const Adapter* ad = nullptr;
    // If several adapters share an index, the last one found is used.
    for (const auto& a : m.adapters)
      if (a.index == r.if_index) ad = &a;
    if (!ad || !ad->admin_enabled) continue;
    MIB_IPFORWARDROW row{};
    row.dwForwardDest = NetOrder(r.destination);
    row.dwForwardMask = htonl(PrefixToMask(r.prefix));
    std::string hop = r.next_hop;
    bool onLink = hop == "0.0.0.0";
    if (onLink) {
      // The old table names an on-link route's own interface address as its next hop.
      std::string addr;
      int p = 0;
      // The adapter's first IPv4 address becomes the next hop. With no usable address, the hop
      // stays 0.0.0.0.
      if (!ad->ipv4.empty() && SplitCidr(ad->ipv4.front(), addr, p)) hop = addr;
    }
    row.dwForwardNextHop = NetOrder(hop);
    row.dwForwardIfIndex = r.if_index;
    row.dwForwardType = onLink ? MIB_IPROUTE_TYPE_DIRECT : MIB_IPROUTE_TYPE_INDIRECT;
    row.dwForwardProto = r.origin == "connected" ? MIB_IPPROTO_LOCAL : MIB_IPPROTO_NETMGMT;
    // For example, a route metric of 10 on an interface with metric 25 gives 35.
    row.dwForwardMetric1 = r.metric + ad->metric;  // route metric plus interface metric
    // Unused metrics are set to all ones.
    row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 = 0xFFFFFFFFu;
    rows.push_back(Row4{row, i});
  }
  return rows;
}

DWORD WINAPI SimGetIpForwardTable(PMIB_IPFORWARDTABLE table, PULONG size, BOOL order) {
  if (!size) return ERROR_INVALID_PARAMETER;
  Machine m = LoadMachine();
  if (DWORD fail = FailCode(m, "GetIpForwardTable")) return fail;
  std::vector<Row4> rows = Rows4(m);
  // Rows are sorted by destination in host order, then protocol, policy and next hop. The sort is
  // stable, so equal keys keep the model's order. Policy is always zero here.
  if (order) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row4& a, const Row4& b) {
      auto key = [](const MIB_IPFORWARDROW& r) {
        return std::make_tuple(ntohl(r.dwForwardDest), r.dwForwardProto, r.dwForwardPolicy,
                               ntohl(r.dwForwardNextHop));
      };
      return key(a.row) < key(b.row);
    });
  }
  // The header is followed by one row per route. For example, three rows need FIELD_OFFSET plus 3
  // * sizeof(MIB_IPFORWARDROW).
  ULONG need = static_cast<ULONG>(FIELD_OFFSET(MIB_IPFORWARDTABLE, table) + rows.size() * sizeof(MIB_IPFORWARDROW));
  if (!table || *size < need) {
    *size = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) table->table[i] = rows[i].row;
  return NO_ERROR;
}

// Family 4 means IPv4 and anything else means IPv6. Zeroing first leaves the port and scope at 0.
void FillSockaddrInet(SOCKADDR_INET& out, int family, const std::string& text) {
  std::memset(&out, 0, sizeof(out));
  if (family == 4) {
    out.Ipv4.sin_family = AF_INET;
    out.Ipv4.sin_addr.s_addr = NetOrder(text);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    ParseIPv6(text, out.Ipv6.sin6_addr);
  }
}

// Unlike the old table, this one is allocated here on the process heap and must be released with
// SimFreeMibTable. It lists routes of both families but only those on enabled adapters.
DWORD WINAPI SimGetIpForwardTable2(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table) {
  if (!table || (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  *table = nullptr;
  Machine m = LoadMachine();
  std::vector<const Route*> picked;
  for (const Route& r : m.routes) {
    if (!FamilyWanted(family, r.family == 4 ? AF_INET : AF_INET6)) continue;
    const Adapter* ad = nullptr;
    for (const auto& a : m.adapters)
      if (a.index == r.if_index) ad = &a;
    if (ad && ad->admin_enabled) picked.push_back(&r);
  }
  // An empty result is ERROR_NOT_FOUND, not an empty table.
  if (picked.empty()) return ERROR_NOT_FOUND;
  size_t bytes = FIELD_OFFSET(MIB_IPFORWARD_TABLE2, Table) + picked.size() * sizeof(MIB_IPFORWARD_ROW2);
  // HEAP_ZERO_MEMORY leaves every row field that is not written below at zero.
  auto* t = static_cast<MIB_IPFORWARD_TABLE2*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
  if (!t) return ERROR_NOT_ENOUGH_MEMORY;
  t->NumEntries = static_cast<ULONG>(picked.size());
  for (size_t i = 0; i < picked.size(); ++i) {
    const Route& r = *picked[i];
    MIB_IPFORWARD_ROW2& row = t->Table[i];
    const Adapter* ad = nullptr;
    for (const auto& a : m.adapters)
      if (a.index == r.if_index) ad = &a;
    row.InterfaceIndex = r.if_index;
    row.InterfaceLuid.Value = ad ? ad->luid : 0;
    FillSockaddrInet(row.DestinationPrefix.Prefix, r.family, r.destination);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(r.prefix);
    FillSockaddrInet(row.NextHop, r.family, r.next_hop);
    // This is the route metric alone. The old table instead adds the interface metric.
    row.Metric = r.metric;
    row.Protocol = r.origin == "connected" ? RouteProtocolLocal : RouteProtocolNetMgmt;
    // The model's origin text picks the origin: "dhcp" and "ra" map to their values and anything
    // else is manual.
    row.Origin = r.origin == "dhcp" ? NlroDHCP : r.origin == "ra" ? NlroRouterAdvertisement : NlroManual;
    row.ValidLifetime = row.PreferredLifetime = 0xFFFFFFFFu;
    // Only routes on interface index 1 are flagged Loopback.
    row.Loopback = r.if_index == 1;
    row.SitePrefixLength = 0;
  }
  *table = t;
  return NO_ERROR;
}

VOID WINAPI SimFreeMibTable(PVOID memory) {
  // Pairs with the HeapAlloc in SimGetIpForwardTable2. Null is ignored.
  if (memory) HeapFree(GetProcessHeap(), 0, memory);
}

// A row matches on destination, mask, next hop and interface, using the next hop as the old table
// shows it. An on-link route is therefore matched by its interface address, not 0.0.0.0.
DWORD WINAPI SimDeleteIpForwardEntry(PMIB_IPFORWARDROW row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  DWORD result = ERROR_NOT_FOUND;
  UpdateMachine([&](Machine& m) {
    if (DWORD fail = FailCode(m, "DeleteIpForwardEntry")) {
      result = fail;
      return;
    }
    // Rows4 is rebuilt from the same m being updated, so state_pos indexes the route about to be
    // erased. Only the first match is removed.
    for (const Row4& r : Rows4(m)) {
      if (r.row.dwForwardDest == row->dwForwardDest && r.row.dwForwardMask == row->dwForwardMask &&
          r.row.dwForwardNextHop == row->dwForwardNextHop && r.row.dwForwardIfIndex == row->dwForwardIfIndex) {
        m.routes.erase(m.routes.begin() + static_cast<std::ptrdiff_t>(r.state_pos));
        result = NO_ERROR;
        return;
      }
    }
  });
  return result;
}

// dest and the rows are both in network byte order, so the bitwise mask test works without
// conversion.
DWORD WINAPI SimGetBestRoute(DWORD dest, DWORD, PMIB_IPFORWARDROW best) {
  if (!best) return ERROR_INVALID_PARAMETER;
  std::vector<Row4> rows = Rows4(LoadMachine());
  const Row4* winner = nullptr;
  for (const Row4& r : rows) {
    if ((dest & r.row.dwForwardMask) != r.row.dwForwardDest) continue;
    if (!winner || ntohl(r.row.dwForwardMask) > ntohl(winner->row.dwForwardMask) ||
        (r.row.dwForwardMask == winner->row.dwForwardMask && r.row.dwForwardMetric1 < winner->row.dwForwardMetric1))
      winner = &r;
  }
  if (!winner) return ERROR_NOT_FOUND;
  *best = winner->row;
  return NO_ERROR;
}

// Reuses the best-route search and returns that route's interface.
DWORD WINAPI SimGetBestInterface(IPAddr dest, PDWORD index) {
  if (!index) return ERROR_INVALID_PARAMETER;
  MIB_IPFORWARDROW row{};
  DWORD r = SimGetBestRoute(dest, 0, &row);
  if (r == NO_ERROR) *index = row.dwForwardIfIndex;
  return r;
}

// A non-zero LUID takes precedence. The index is used only when the LUID is zero.
Adapter* FindRowAdapter(Machine& m, const NET_LUID& luid, NET_IFINDEX index) {
  if (luid.Value != 0) return m.FindByLuid(luid.Value);
  return m.FindByIndex(index);
}

// Family starts as AF_UNSPEC, so Get or Set with an unchanged row fails with
// ERROR_INVALID_PARAMETER.
VOID WINAPI SimInitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (!row) return;
  std::memset(row, 0, sizeof(*row));
  row->Family = AF_UNSPEC;
}

// Only the fields below are written. The rest of the caller's row stays as it was.
DWORD WINAPI SimGetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (!row || (row->Family != AF_INET && row->Family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  Machine m = LoadMachine();
  if (DWORD fail = FailCode(m, "GetIpInterfaceEntry")) return fail;
  Adapter* a = FindRowAdapter(m, row->InterfaceLuid, row->InterfaceIndex);
  // Adapters that are missing or administratively disabled both give ERROR_NOT_FOUND.
  if (!a || !a->admin_enabled) return ERROR_NOT_FOUND;
  bool v4 = row->Family == AF_INET;
  row->InterfaceLuid.Value = a->luid;
  row->InterfaceIndex = a->index;
  row->Metric = v4 ? a->metric : a->metric6;
  row->UseAutomaticMetric = v4 ? a->auto_metric : a->auto_metric6;
  row->Connected = a->up;
  row->NlMtu = 1500;
  row->SitePrefixLength = 0;
  row->SupportsWakeUpPatterns = FALSE;
  return NO_ERROR;
}

// Only the metric and automatic-metric flag of the row's family change. Other row fields are
// ignored.
DWORD WINAPI SimSetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (!row || (row->Family != AF_INET && row->Family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  DWORD result = ERROR_NOT_FOUND;
  UpdateMachine([&](Machine& m) {
    if (DWORD fail = FailCode(m, "SetIpInterfaceEntry")) {
      result = fail;
      return;
    }
    Adapter* a = FindRowAdapter(m, row->InterfaceLuid, row->InterfaceIndex);
    // Leaving here keeps result at ERROR_NOT_FOUND.
    if (!a || !a->admin_enabled) return;
    if (row->Family == AF_INET) {
      a->metric = row->Metric;
      a->auto_metric = row->UseAutomaticMetric != FALSE;
    } else {
      a->metric6 = row->Metric;
      a->auto_metric6 = row->UseAutomaticMetric != FALSE;
    }
    result = NO_ERROR;
  });
  return result;
}

// Prepares the defaults a caller edits before use. The prefix length of 0xFF is one of those
// defaults.
VOID WINAPI SimInitializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW row) {
  if (!row) return;
  std::memset(row, 0, sizeof(*row));
  row->PrefixOrigin = IpPrefixOriginUnchanged;
  row->SuffixOrigin = IpSuffixOriginUnchanged;
  row->ValidLifetime = row->PreferredLifetime = 0xFFFFFFFFu;
  row->OnLinkPrefixLength = 0xFF;
  row->DadState = IpDadStatePreferred;
}

// Unlike Set, this does not check whether the adapter is enabled.
DWORD WINAPI SimDeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  DWORD result = ERROR_NOT_FOUND;
  UpdateMachine([&](Machine& m) {
    if (DWORD fail = FailCode(m, "DeleteUnicastIpAddressEntry")) {
      result = fail;
      return;
    }
    Adapter* a = FindRowAdapter(m, row->InterfaceLuid, row->InterfaceIndex);
    if (!a) return;
    if (row->Address.si_family == AF_INET) {
      if (RemoveIPv4Address(m, *a, FromNetOrder(row->Address.Ipv4.sin_addr.s_addr))) result = NO_ERROR;
    } else if (row->Address.si_family == AF_INET6) {
      // Both sides are reformatted through inet_ntop, so differently written forms of one address
      // compare equal.
      std::string text = FormatIPv6(row->Address.Ipv6.sin6_addr);
      for (auto it = a->ipv6.begin(); it != a->ipv6.end(); ++it) {
        std::string addr;
        int p = 0;
        IN6_ADDR x;
        if (SplitCidr(*it, addr, p) && ParseIPv6(addr, x) && FormatIPv6(x) == text) {
          // Erasing invalidates it, so the loop stops at the first match.
          a->ipv6.erase(it);
          result = NO_ERROR;
          break;
        }
      }
    } else {
      result = ERROR_INVALID_PARAMETER;
    }
  });
  return result;
}

}  // namespace

// Only these slots are replaced. Every other entry in api keeps its previous function.
void FillIpHelper(NetApi& api) {
  api.GetAdaptersAddresses = SimGetAdaptersAddresses;
  api.GetIpForwardTable = SimGetIpForwardTable;
  api.GetIpForwardTable2 = SimGetIpForwardTable2;
  api.FreeMibTable = SimFreeMibTable;
  api.DeleteIpForwardEntry = SimDeleteIpForwardEntry;
  api.GetBestRoute = SimGetBestRoute;
  api.GetBestInterface = SimGetBestInterface;
  api.InitializeIpInterfaceEntry = SimInitializeIpInterfaceEntry;
  api.GetIpInterfaceEntry = SimGetIpInterfaceEntry;
  api.SetIpInterfaceEntry = SimSetIpInterfaceEntry;
  api.InitializeUnicastIpAddressEntry = SimInitializeUnicastIpAddressEntry;
  api.DeleteUnicastIpAddressEntry = SimDeleteUnicastIpAddressEntry;
}

}  // namespace netsim::detail
