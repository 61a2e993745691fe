// The connect thread of a VPN-mode session: every step in its order, each
// with its own exit. "Abort" cleans up and ends the session; "give up" cleans
// up after a stop was noticed and leaves running_ to the stop.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "engine/common/text.h"
#include "engine/config/ports.h"
#include "engine/records/record_owner.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/adapter_names.h"
#include "engine/net/bypass_routes.h"
#include "engine/net/net_commands.h"
#include "engine/net/route_queries.h"
#include "engine/net/wintun_holder.h"
#include "engine/process/child_timing.h"
#include "engine/vpn/probes.h"
#include "engine/vpn/vpn_service.h"
#include "engine/vpn/vpn_text.h"

namespace {


constexpr uint32_t kCommandTimeoutMs = 15000;

enum class Next { kContinue, kEnd };

// One TCP connect to 127.0.0.1:port that gives up after `limitMs`, so that a
// closed port never costs the system's connect retries.
bool LoopbackAcceptsWithin(uint16_t port, int limitMs) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  DWORD io = 200;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&io), sizeof(io));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&io), sizeof(io));
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    ok = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{limitMs / 1000, (limitMs % 1000) * 1000};
    if (select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable)) {
      int err = 0;
      int len = sizeof(err);
      ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
           err == 0;
    }
  }
  closesocket(s);
  return ok;
}

class ConnectSequence {
 public:
  explicit ConnectSequence(VpnService& s) : s_(s) {}

  void Run() {
    // This process becomes the writer of the network records before it
    // changes anything: a start elsewhere then leaves this session alone
    // while it runs, and puts back what it left once it is gone. A record
    // written without its owner is recovered only where no session of this
    // program can be running.
    if (!ClaimRecordOwnership()) {
      Log("WARNING: the owner file of the network records could not be written; records follow without it");
    }
    for (Next (ConnectSequence::*phase)() :
         {&ConnectSequence::ConfigurationAndXray, &ConnectSequence::SocksPort,
          &ConnectSequence::Tun2SocksAndAdapter, &ConnectSequence::ServerBypass,
          &ConnectSequence::SocksPathProbe, &ConnectSequence::DefaultRoute,
          &ConnectSequence::TunnelPathProbe, &ConnectSequence::Ready}) {
      if ((this->*phase)() == Next::kEnd) return;
    }
    Monitor();
  }

 private:
  // A failed step: clean up and end the session.
  Next Abort() {
    s_.AbortConnect();
    s_.running_ = false;
    return Next::kEnd;
  }
  // A stop was noticed: clean up, the stop clears running_.
  Next GiveUp() {
    s_.AbortConnect();
    return Next::kEnd;
  }
  // A failure before anything runs.
  Next Fail() {
    s_.running_ = false;
    return Next::kEnd;
  }
  void Diagnose() { LogConnectDiagnostics(s_.routes_.physical_gateway_, server_address_); }
  static void Err(const std::string& line) { std::cerr << line << std::endl; }
  static void Log(const std::string& line) { TunnelLog::Write(line); }
  static void Run(const std::string& command, bool logged) {
    RunHiddenCommand(command, kCommandTimeoutMs, logged);
  }

  Next ConfigurationAndXray() {
    s_.config_ = s_.InjectXrayConfig(s_.config_);
    morvane::PortRemapResult remap = morvane::RemapBusyPorts(s_.config_);
    s_.config_ = remap.config;
    // The statistics are asked where the text Xray runs serves its API: the
    // API's own listen address, or the inbound that carries its tag.
    s_.api_address_ = morvane::vpn::VpnStatisticsAddress(s_.config_);
    if (s_.api_address_.empty()) {
      Log("WARNING: the configuration's API has no loopback or IP address with a port; traffic totals stay 0");
    }

    std::filesystem::path path;
    if (!s_.WriteTempConfig(s_.config_, &path)) {
      Err("Failed to write Xray config for VPN");
      Log("ERROR: failed to write Xray config for VPN");
      return Fail();
    }
    s_.temp_config_path_ = path;
    // UTF-8, as every command line is built: the child launcher widens it again.
    const std::string configPath = morvane::PathToUtf8(path);

    if (!s_.ValidateXrayConfig(configPath)) {
      Err("Injected Xray config failed validation");
      Log("Injected Xray config failed validation");
      return Fail();
    }
    if (!s_.StartXray(configPath)) {
      Err("Failed to start Xray for VPN");
      Log("ERROR: failed to start Xray process (port conflict or bad config?)");
      return Fail();
    }
    Err("VPN Service: Xray started successfully");
    if (!s_.SleepWhileRunning(200) || !s_.running_) return GiveUp();
    return Next::kContinue;
  }

  Next SocksPort() {
    Err("VPN Service: Analyzing config to find SOCKS port...");
    morvane::SocksPortDetection found = morvane::DetectVpnSocksPort(s_.config_);
    const std::string port = std::to_string(found.port);
    switch (found.pattern) {
      case 1: Err("VPN Service: Found tagged SOCKS inbound on port " + port); break;
      case 2: Err("VPN Service: Found SOCKS protocol on port " + port); break;
      case 3: Err("VPN Service: Found SOCKS port (reverse search) " + port); break;
      default:
        Err("VPN Service: WARNING - Could not find SOCKS inbound in config, using default port " +
            port);
        break;
    }
    Err("VPN Service: Xray SOCKS port detected as " + port);
    s_.socks_port_ = found.port;
    if (!s_.WaitForSocksListen(found.port, 8000)) {
      Log("ERROR: Xray SOCKS not ready on 127.0.0.1:" + port +
          " — port may be in use by another VPN client");
      return Abort();
    }
    return Next::kContinue;
  }

  Next Tun2SocksAndAdapter() {
    if (!s_.StartTun2Socks(s_.socks_port_)) {
      Err("Failed to start Tun2Socks");
      return Abort();
    }
    if (!s_.running_) return GiveUp();
    Err("VPN Service: Waiting for Morvane adapter...");
    if (!s_.WaitForTunnelAdapter(20000)) {
      Err("VPN Service: Morvane adapter did not appear in time");
      Log("Morvane adapter did not appear within 20s");
      return Abort();
    }
    EnableTunnelInterface();
    if (!s_.running_ || !s_.SleepWhileRunning(400)) return GiveUp();
    Err("VPN Service: Configuring TUN interface...");
    if (!s_.running_) return GiveUp();

    adapter_ = FindTunnelAdapterName();
    if (adapter_.empty()) adapter_ = "Morvane";
    const std::string setAddress = SetTunnelAddressCommand(adapter_);
    Err("VPN Service: Executing: " + setAddress);
    Run(setAddress, true);
    if (!s_.SleepWhileRunning(300)) return GiveUp();
    if (TunnelHasAddress()) return Next::kContinue;

    Log("ERROR: Morvane adapter missing 10.0.85.2 after set address");
    Run(setAddress, true);
    if (!s_.SleepWhileRunning(400)) return GiveUp();
    if (!TunnelHasAddress()) {
      Diagnose();
      return Abort();
    }
    return Next::kContinue;
  }

  Next ServerBypass() {
    // Routes a session of an earlier process recorded and never removed: a
    // route of theirs still in the table would be taken for someone else's
    // and outlive this session too.
    RemoveRecordedRoutes();
    const std::string host = morvane::ExtractServerAddress(s_.config_);
    if (host.empty()) {
      Log("WARNING: could not extract server address from config");
      Err("VPN Service: WARNING - Could not extract server address from config");
    } else {
      Err("VPN Service: Extracting server address: " + host);
      std::vector<std::string> addresses;
      // Only addresses a route may name: a name can resolve to 0.0.0.0, whose
      // "route" would touch every default route.
      for (const std::string& a : s_.ResolveIPv4(host))
        if (IsRoutableIPv4(a)) addresses.push_back(a);
      if (addresses.empty()) {
        Log("ERROR: could not resolve VPN server address: " + host);
        Err("VPN Service: ERROR - Could not resolve server address");
      } else {
        server_address_ = addresses.front();
        Err("VPN Service: Resolved server to " + std::to_string(addresses.size()) +
            " IPv4 address(es)");
        const std::string gateway = s_.GetPhysicalGateway();
        if (gateway.empty()) {
          Log("ERROR: could not detect physical gateway (bypass routes skipped)");
          Err("VPN Service: ERROR - Could not find default gateway for bypass route");
        } else {
          AddServerRoutes(addresses, gateway);
        }
      }
    }
    if (host.empty() || server_address_.empty() || s_.routes_.physical_gateway_.empty()) {
      Log("ERROR: server bypass incomplete — aborting connect");
      Diagnose();
      return Abort();
    }

    // Every bypass step below looks at the stop flag before each command, so a
    // stop never waits for the rest of a long meta list.
    if (!s_.running_) return GiveUp();
    if (!s_.meta_.panelHost.empty())
      s_.AddHostBypassRoutes(s_.meta_.panelHost);
    else
      Log("WARNING: panelHost missing from morvaneMeta — panel may loop via TUN");
    const std::vector<std::string> direct = s_.meta_.directDomains;
    for (const std::string& domain : direct) {
      if (!s_.running_) return GiveUp();
      s_.AddHostBypassRoutes(domain);
    }
    if (!s_.running_) return GiveUp();
    s_.AddLanBypassRoutes();
    if (!s_.running_) return GiveUp();
    s_.OpenProxySharingFirewall();
    if (!s_.running_) return GiveUp();
    if (HasIPv6DefaultRoute())
      Log("diag: IPv6 default present — WFP will block non-tunnel IPv6 outbound at DNS-guard "
          "install");
    return Next::kContinue;
  }

  void AddServerRoutes(const std::vector<std::string>& addresses, const std::string& gateway) {
    s_.routes_.physical_gateway_ = gateway;
    Log("Physical gateway: " + gateway);
    Err("VPN Service: Default gateway: " + gateway);
    s_.routes_.server_bypass_ip_ = server_address_;
    for (const std::string& address : addresses) {
      if (!s_.running_) return;
      AddSessionRoute(s_.routes_, address, "255.255.255.255", gateway, "VPN Service: Adding bypass route: ");
      if (address != addresses.front()) s_.routes_.bypass_ips_.push_back(address);
    }
    if (!s_.running_) return;
    Err("VPN Service: Adding DNS bypass routes...");
    for (const char* resolver : {"8.8.8.8", "1.1.1.1"}) {
      if (!s_.running_) return;
      AddSessionRoute(s_.routes_, resolver, "255.255.255.255", gateway);
    }
  }

  Next SocksPathProbe() {
    const uint16_t port = s_.socks_port_;
    bool passed = false;
    if (port != 0) {
      for (int attempt = 1; attempt <= 4 && !passed; ++attempt) {
        if (!s_.running_) break;
        if (attempt > 1 && !s_.SleepWhileRunning(800)) break;
        for (const std::string& url : {ProbeUrl1(), ProbeUrl2()}) {
          if (!s_.running_) break;
          const int ms = ProbeViaSocks(port, url);
          if (ms >= 0) {
            Log("pre-ready SOCKS probe OK (" + std::to_string(ms) + "ms) url=" + url +
                " attempt=" + std::to_string(attempt));
            passed = true;
            break;
          }
          Log("pre-ready SOCKS probe FAILED socks=" + std::to_string(port) + " url=" + url +
              " attempt=" + std::to_string(attempt));
        }
      }
    }
    if (!passed) {
      Log("ERROR: SOCKS data path not healthy — aborting connect (another tunnel or network "
          "conflict may be interfering; retry)");
      Diagnose();
      return Abort();
    }
    return Next::kContinue;
  }

  static bool DefaultRouteWins() { return TunnelDefaultRouteWins() || BestRouteViaTunnel(); }

  Next DefaultRoute() {
    const std::string metric = TunnelMetricCommand(adapter_);
    const std::string route = TunnelDefaultRouteAddCommand(adapter_);
    Run(metric, true);
    Err("VPN Service: Adding default route: " + route);
    Run(route, true);
    if (!s_.SleepWhileRunning(400)) return GiveUp();
    if (!DefaultRouteWins()) {
      Log("WARNING: default route missing/losing after first netsh add — retrying");
      Run(metric, true);
      Run(route, true);
      if (!s_.SleepWhileRunning(500)) return GiveUp();
      if (!DefaultRouteWins()) {
        Log("ERROR: IPv4 default via Morvane not winning — aborting connect");
        Diagnose();
        return Abort();
      }
    }
    return Next::kContinue;
  }

  Next TunnelPathProbe() {
    bool passed = false;
    for (int attempt = 1; attempt <= 5 && !passed; ++attempt) {
      if (!s_.running_) return GiveUp();
      if (s_.Tun2SocksExited()) {
        Log("ERROR: tun2socks exited before TUN path probe");
        break;
      }
      if (attempt > 1 && !s_.SleepWhileRunning(600)) return GiveUp();
      for (const std::string& url : {ProbeUrl1(), ProbeUrl2()}) {
        const int ms = ProbeDirect(url);
        if (ms >= 0) {
          Log("pre-ready TUN path probe OK (" + std::to_string(ms) + "ms) url=" + url +
              " attempt=" + std::to_string(attempt));
          passed = true;
          break;
        }
        Log("pre-ready TUN path probe FAILED url=" + url + " attempt=" + std::to_string(attempt));
      }
    }
    if (!passed) {
      Log("ERROR: TUN data path not healthy — aborting connect");
      Diagnose();
      return Abort();
    }
    return Next::kContinue;
  }

  Next Ready() {
    Diagnose();
    WintunHolder::Instance().RenameNetworkProfiles();
    if (!s_.SleepWhileRunning(200) || !s_.running_) return GiveUp();
    if (!s_.ApplyDnsLeakProtection(adapter_)) {
      Log("ERROR: DNS leak protection failed — aborting connect");
      return Abort();
    }
    if (!s_.running_) return GiveUp();
    WintunHolder::Instance().RenameNetworkProfiles();
    s_.connected_ = true;
    Log("Morvane tunnel ready (SOCKS + TUN path + DNS guard)");
    Err("VPN Service: TUN interface configured and default route added");
    VpnService* service = &s_;
    s_.stats_thread_ = std::thread([service] { service->StatsPollThread(); });
    return Next::kContinue;
  }

  void Monitor() {
    while (s_.running_ && !s_.stopping_) {
      if (s_.XrayExited()) {
        if (s_.stopping_) break;
        Err("Xray process exited unexpectedly");
        Log("Xray process exited unexpectedly");
        s_.running_ = false;
        break;
      }
      if (s_.Tun2SocksExited()) {
        if (s_.stopping_) break;
        Err("Tun2Socks process exited unexpectedly");
        Log("Tun2Socks process exited unexpectedly");
        s_.running_ = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    s_.connected_ = false;
    if (!s_.stopping_) GiveUp();
    if (s_.stats_thread_.joinable()) s_.stats_thread_.join();
  }

  VpnService& s_;
  std::string adapter_ = "Morvane";
  std::string server_address_;
};

}  // namespace

void VpnService::ConnectThread() {
  try {
    ConnectSequence(*this).Run();
  } catch (...) {
    TunnelLog::Write("ERROR: connect thread failed — aborting connect");
    try {
      AbortConnect();
    } catch (...) {
    }
    running_ = false;
    if (stats_thread_.joinable()) stats_thread_.join();
  }
  // A session that ended by itself takes its credentials file with it; a stop
  // removes the file after joining this thread.
  try {
    if (!stopping_) RemoveTempConfig();
  } catch (...) {
  }
  NotifyStateChanged();
}

bool VpnService::WaitForSocksListen(uint16_t port, int timeoutMs) {
  if (port == 0) return false;
  ChildCallTimer timer(ChildCallKind::kWait);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    TunnelLog::Write("ERROR: WSAStartup failed while waiting for SOCKS");
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool ready = false;
  while (running_ && std::chrono::steady_clock::now() < deadline) {
    if (XrayExited()) {
      TunnelLog::Write("ERROR: Xray exited while waiting for SOCKS listen");
      break;
    }
    if (LoopbackAcceptsWithin(port, 200)) {
      TunnelLog::Write("SOCKS listen ready on 127.0.0.1:" + std::to_string(port));
      ready = true;
      break;
    }
    if (!SleepWhileRunning(100)) break;
  }
  WSACleanup();
  if (ready) return running_;
  TunnelLog::Write("ERROR: SOCKS not listening on 127.0.0.1:" + std::to_string(port));
  return false;
}

bool VpnService::WaitForTunnelAdapter(int timeoutMs) {
  ChildCallTimer timer(ChildCallKind::kWait);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running_) return false;
    if (XrayExited()) {
      std::cerr << "VPN Service: Xray exited before Morvane adapter appeared" << std::endl;
      return false;
    }
    if (Tun2SocksExited()) {
      std::cerr << "VPN Service: Tun2Socks exited before Morvane adapter appeared" << std::endl;
      return false;
    }
    if (!FindTunnelAdapterName().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::lock_guard<std::mutex> lock(process_mutex_);
  return ::IsTunnelAdapterPresent() && tun2socks_process_ && tun2socks_process_->IsAlive();
}
