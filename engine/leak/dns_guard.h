// The WFP guard of a VPN session: while the tunnel is up, DNS (port 53, UDP
// and TCP, IPv4 and IPv6) and every outbound IPv6 connection are blocked on
// all interfaces but the tunnel; only Xray itself may reach its two public
// resolvers, which have host routes past the tunnel, and no other program
// reaches them on any port. Loopback traffic (127.0.0.0/8, ::1) always
// passes. The filters live in a dynamic WFP session, so they vanish with the
// engine handle or the process.
#pragma once

#include <windows.h>
#include <fwpmu.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

enum class GuardFilterKind { kDnsPermit, kDnsBlock, kIpv6Block, kResolverBlock, kLoopbackPermit };

// One filter of the guard, as data.
struct GuardFilterDesc {
  GuardFilterKind kind;
  const wchar_t* name;
  bool ipv6;            // ALE connect layer for IPv6, else for IPv4
  uint8_t protocol;     // 0: any
  uint16_t remotePort;  // 0: any
  uint32_t remoteV4;    // 0: any; host byte order
  bool onlyXray;        // only the application of xray.exe in use
  bool offTunnel;       // only on interfaces other than the tunnel
  bool permit;          // else block
  uint8_t weight;       // within our sublayer
  uint32_t remoteV4Mask = 0;     // with remoteV4: a network of this mask, 0: the one address
  bool remoteV6Loopback = false;  // remote address ::1
  bool exceptXray = false;        // every application but xray.exe in use
};

// The guard's filters in the order they are added.
std::vector<GuardFilterDesc> DnsGuardFilterList();

class DnsGuard {
 public:
  static DnsGuard& Instance();

  // Installs the guard for the tunnel's interface LUID; the resolver permits
  // hold only for `xrayPath`. Drops an earlier guard of this process first.
  bool Install(uint64_t tunnelLuid, const std::wstring& xrayPath);
  // Removes every object of the guard and closes its engine. Safe to repeat.
  void Remove();
  ~DnsGuard();

  bool EnsureEngine();
  bool AddDnsPermitFilter(HANDLE engine, uint32_t ipv4, bool tcp, const FWP_BYTE_BLOB* xrayAppId,
                          uint64_t* filterId);
  bool AddDnsBlockFilter(HANDLE engine, uint64_t tunnelLuid, bool ipv6, bool tcp, uint64_t* filterId);
  bool AddIpv6BlockFilter(HANDLE engine, uint64_t tunnelLuid, uint64_t* filterId);

  bool installed() const { return installed_; }
  int filter_count() const { return filter_count_; }

  static constexpr int kMaxFilters = 24;

 private:
  DnsGuard() = default;
  void RemoveLocked();
  bool AddFromDesc(HANDLE engine, const GuardFilterDesc& desc, uint64_t tunnelLuid,
                   const FWP_BYTE_BLOB* xrayAppId, uint64_t* filterId);

  HANDLE engine_ = nullptr;
  bool installed_ = false;
  uint64_t filter_ids_[kMaxFilters] = {};
  int32_t filter_count_ = 0;
  // Install and Remove come from the connect thread, the stop path and the
  // restores; they never run at once.
  std::mutex mutex_;
};
