#include "engine/net/route_record.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "engine/common/engine_host.h"
#include "engine/records/backup_store.h"
#include "engine/records/record_owner.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/net_api.h"
#include "engine/net/net_commands.h"
#include "engine/net/route_queries.h"

namespace {

// Every read-modify-write of the file in this process.
std::mutex g_route_record_mutex;

bool ContiguousMask(uint32_t mask) { return (mask & (~mask >> 1)) == 0; }

bool ValidRoute(const AddedRoute& r) {
  uint32_t mask = 0;
  return IsDottedIPv4(r.destination) && ParseIPv4Strict(r.mask, &mask) && ContiguousMask(mask) &&
         IsRoutableIPv4(r.gateway);
}

uint32_t NetOrder(const std::string& dotted) {
  uint32_t v = 0;
  ParseIPv4Strict(dotted, &v);
  return htonl(v);
}

bool SameRow(const MIB_IPFORWARDROW& row, const AddedRoute& r) {
  return row.dwForwardDest == NetOrder(r.destination) && row.dwForwardMask == NetOrder(r.mask) &&
         row.dwForwardNextHop == NetOrder(r.gateway);
}

enum class Loaded { kNone, kRead, kUntrusted };

Loaded LoadLocked(std::vector<AddedRoute>* out) {
  out->clear();
  std::string bytes;
  ReadFileResult rr = ReadSmallFile(GetRouteRecordPath(), kMaxRouteRecordBytes, &bytes);
  if (rr == ReadFileResult::kAbsent) return Loaded::kNone;
  if (rr == ReadFileResult::kUntrusted) {
    TunnelLog::Write("bypass: WARNING route record owned by another account; ignored");
    return Loaded::kUntrusted;
  }
  if (rr == ReadFileResult::kRead && !BackupFolderTrusted()) {
    TunnelLog::Write("bypass: WARNING Morvane folder not trusted; route record ignored");
    return Loaded::kUntrusted;
  }
  if (rr != ReadFileResult::kRead) return Loaded::kUntrusted;
  RouteRecordParse parsed = ParseRouteRecord(bytes);
  if (!parsed.versionOk) {
    TunnelLog::Write("bypass: unknown route record version");
    return Loaded::kUntrusted;
  }
  if (parsed.damaged) TunnelLog::Write("bypass: WARNING route record damaged; its readable routes are used");
  *out = std::move(parsed.routes);
  return Loaded::kRead;
}

bool SaveLocked(const std::vector<AddedRoute>& routes) {
  if (routes.empty()) {
    DeleteFileW(GetRouteRecordPath().c_str());
    return true;
  }
  if (routes.size() > kMaxRecordedRoutes) return false;
  ClaimRecordOwnership();
  return EnsureBackupFolder() && WriteFileAtomically(GetRouteRecordPath(), FormatRouteRecord(routes));
}

struct Range {
  uint32_t network;
  uint32_t mask;
};

// "This network", loopback, link-local, multicast and the reserved block
// with the broadcast address.
constexpr Range kReservedRanges[] = {
    {0x00000000u, 0xFF000000u}, {0x7F000000u, 0xFF000000u}, {0xA9FE0000u, 0xFFFF0000u},
    {0xE0000000u, 0xF0000000u}, {0xF0000000u, 0xF0000000u},
};
constexpr Range kTunnelSubnet = {0x0A005500u, 0xFFFFFF00u};  // 10.0.85.0/24

bool Overlaps(uint32_t network, uint32_t mask, const Range& r) {
  // Two prefixes overlap when one contains the other: compare under the shorter mask.
  const uint32_t shorter = mask & r.mask;
  return (network & shorter) == (r.network & shorter);
}

bool InReserved(uint32_t network, uint32_t mask) {
  for (const Range& r : kReservedRanges)
    if (Overlaps(network, mask, r)) return true;
  return false;
}

}  // namespace

RouteShape CheckRouteShape(const AddedRoute& route, const std::vector<uint32_t>& ownAddresses,
                           uint32_t onLinkUplink) {
  uint32_t destination = 0, mask = 0, gateway = 0;
  if (!ParseIPv4Strict(route.destination, &destination) || !ParseIPv4Strict(route.mask, &mask) ||
      !ParseIPv4Strict(route.gateway, &gateway)) {
    return RouteShape::kNotDotted;
  }
  if (mask == 0) return RouteShape::kDefaultRoute;
  if (!ContiguousMask(mask)) return RouteShape::kNotContiguous;
  if ((destination & mask) != destination) return RouteShape::kHostBits;
  if (InReserved(destination, mask)) return RouteShape::kReservedDestination;
  if (InReserved(gateway, 0xFFFFFFFFu)) return RouteShape::kReservedGateway;
  if (Overlaps(gateway, 0xFFFFFFFFu, kTunnelSubnet)) return RouteShape::kTunnelGateway;
  if (onLinkUplink != 0 && gateway == onLinkUplink) return RouteShape::kFit;
  for (uint32_t own : ownAddresses)
    if (own == gateway) return RouteShape::kOwnAddressGateway;
  return RouteShape::kFit;
}

bool ReadOwnIpv4Addresses(std::vector<uint32_t>* out) {
  out->clear();
  const NetApi& api = NetApiTable();
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 0;
  if (api.GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) return false;
  std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1, 0);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (api.GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size) != NO_ERROR) return false;
  for (auto* a = list; a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      out->push_back(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    }
  }
  return true;
}

bool operator==(const AddedRoute& a, const AddedRoute& b) {
  return a.destination == b.destination && a.mask == b.mask && a.gateway == b.gateway;
}

std::string FormatRouteRecord(const std::vector<AddedRoute>& routes) {
  std::string out = "v1\n" + std::to_string(static_cast<unsigned long long>(routes.size())) + "\n";
  for (const AddedRoute& r : routes) out += r.destination + " " + r.mask + " " + r.gateway + "\n";
  return out;
}

RouteRecordParse ParseRouteRecord(const std::string& bytes) {
  RouteRecordParse result;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t nl = bytes.find('\n', at);
    if (nl == std::string::npos) {
      // Cut off inside its last line: what is there may be a shorter address.
      result.damaged = true;
      break;
    }
    lines.push_back(bytes.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.empty() || lines[0] != "v1") return result;
  result.versionOk = true;
  const std::string& countText = lines.size() > 1 ? lines[1] : std::string();
  const bool countOk = !countText.empty() && countText.size() <= 6 &&
                       countText.find_first_not_of("0123456789") == std::string::npos;
  const size_t count = countOk ? static_cast<size_t>(std::stoul(countText)) : 0;
  if (!countOk || count != lines.size() - 2) result.damaged = true;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    AddedRoute r;
    if (b != std::string::npos) {
      r.destination = line.substr(0, a);
      r.mask = line.substr(a + 1, b - a - 1);
      r.gateway = line.substr(b + 1);
    }
    const bool duplicate = std::find(result.routes.begin(), result.routes.end(), r) != result.routes.end();
    if (b == std::string::npos || !ValidRoute(r) || result.routes.size() >= kMaxRecordedRoutes) {
      result.damaged = true;
    } else if (!duplicate) {
      result.routes.push_back(r);
    }
  }
  return result;
}

std::wstring GetRouteRecordPath() { return (MorvaneDataFolder() / L"route_restore.v1").wstring(); }

bool RecordRouteOnDisk(const AddedRoute& route) {
  try {
    std::lock_guard<std::mutex> lock(g_route_record_mutex);
    std::vector<AddedRoute> routes;
    LoadLocked(&routes);
    if (std::find(routes.begin(), routes.end(), route) != routes.end()) return true;
    routes.push_back(route);
    return SaveLocked(routes);
  } catch (const std::exception&) {
    return false;
  }
}

void ForgetRecordedRoutes(const std::vector<AddedRoute>& gone) {
  if (gone.empty()) return;
  try {
    std::lock_guard<std::mutex> lock(g_route_record_mutex);
    std::vector<AddedRoute> routes;
    if (LoadLocked(&routes) != Loaded::kRead) return;
    const size_t before = routes.size();
    routes.erase(std::remove_if(routes.begin(), routes.end(),
                                [&](const AddedRoute& r) {
                                  return std::find(gone.begin(), gone.end(), r) != gone.end();
                                }),
                 routes.end());
    if (routes.size() != before || routes.empty()) SaveLocked(routes);
  } catch (const std::exception&) {
  }
}

bool LoadRouteRecord(std::vector<AddedRoute>* out) {
  try {
    std::lock_guard<std::mutex> lock(g_route_record_mutex);
    return LoadLocked(out) == Loaded::kRead && !out->empty();
  } catch (const std::exception&) {
    out->clear();
    return false;
  }
}

int RemoveRecordedRoutes(bool ownerlessDecided) {
  try {
    // The routes of a session that still runs are its own; a record
    // without a writer is the service's, unless the caller decided otherwise.
    const RecordOwnerState owner = CurrentRecordOwner();
    if (!StartupRecoveryMayAct(owner, morvane::EngineHostedByService()) &&
        !(ownerlessDecided && owner == RecordOwnerState::kNone)) {
      return 0;
    }
    std::lock_guard<std::mutex> lock(g_route_record_mutex);
    std::vector<AddedRoute> routes;
    const Loaded loaded = LoadLocked(&routes);
    if (loaded == Loaded::kNone) return 0;
    if (loaded == Loaded::kUntrusted) {
      // Nothing of it is acted on; the next record written replaces it.
      return 0;
    }
    std::vector<MIB_IPFORWARDROW> rows;
    std::vector<uint32_t> own;
    if (!routes.empty() && (!ReadIpv4RouteTable(rows) || !ReadOwnIpv4Addresses(&own))) return 0;  // kept for a later start
    const uint32_t onLink = routes.empty() ? 0 : GetOnLinkUplink().address;
    const NetApi& api = NetApiTable();
    int removed = 0, refused = 0;
    std::vector<AddedRoute> left;
    for (const AddedRoute& r : routes) {
      if (CheckRouteShape(r, own, onLink) != RouteShape::kFit) {
        ++refused;  // never a session's route: not acted on, and not kept
        continue;
      }
      bool deleted = false, present = false;
      for (const MIB_IPFORWARDROW& row : rows) {
        if (!SameRow(row, r)) continue;
        present = true;
        MIB_IPFORWARDROW copy = row;
        if (api.DeleteIpForwardEntry(&copy) == NO_ERROR) deleted = true;
      }
      if (deleted) ++removed;
      if (present && !deleted) left.push_back(r);  // still there: a later start tries again
    }
    SaveLocked(left);
    if (refused > 0) {
      TunnelLog::Write("bypass: WARNING " + std::to_string(refused) +
                       " recorded route(s) of a shape no session adds were left alone");
    }
    if (removed > 0) {
      TunnelLog::Write("bypass: removed " + std::to_string(removed) + " route(s) left by an earlier session");
    }
    return removed;
  } catch (const std::exception&) {
    return 0;
  }
}
