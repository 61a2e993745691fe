// The connect thread of a VPN-mode session: every step in its order, each
// with its own exit. "Abort" cleans up and ends the session; "give up" cleans
// up after a stop was noticed and leaves the running flag to the stop. The
// session is reached only through the ConnectSteps it hands in.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/text.h"
#include "engine/config/ports.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/adapter_names.h"
#include "engine/net/bypass_routes.h"
#include "engine/net/net_commands.h"
#include "engine/net/route_queries.h"
#include "engine/net/wintun_holder.h"
#include "engine/process/child_process.h"
#include "engine/vpn/connect_sequence.h"
#include "engine/vpn/connect_steps.h"
#include "engine/vpn/probes.h"
#include "engine/vpn/vpn_text.h"

namespace {


constexpr uint32_t kCommandTimeoutMs = 15000;

enum class Next { kContinue, kEnd };

class ConnectSequence {
 public:
  explicit ConnectSequence(ConnectSteps& s) : s_(s), st_(s.State()) {}

  void Run() {
    // The start has named this process as the holder of the network
    // settings before this thread was made: a start elsewhere is refused
    // while it runs, and puts back what it left once it is gone.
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
    st_.running = false;
    return Next::kEnd;
  }
  // A stop was noticed: clean up, the stop clears running_.
  Next GiveUp() {
    s_.AbortConnect();
    return Next::kEnd;
  }
  // A failure before anything runs: the claim goes too, so that a start of
  // the service finds nothing that keeps it from its recovery.
  Next Fail() {
    s_.ReleaseOwnerClaim();
    st_.running = false;
    return Next::kEnd;
  }
  void Diagnose() { LogConnectDiagnostics(st_.routes.physical_gateway_, server_address_); }
  static void Err(const std::string& line) { std::cerr << line << std::endl; }
  static void Log(const std::string& line) { TunnelLog::Write(line); }
  static void Run(const std::string& command, bool logged) {
    RunHiddenCommand(command, kCommandTimeoutMs, logged);
  }

  Next ConfigurationAndXray() {
    st_.config = s_.InjectXrayConfig(st_.config);
    morvane::PortRemapResult remap = morvane::RemapBusyPorts(st_.config);
    st_.config = remap.config;
    // The statistics are asked where the text Xray runs serves its API: the
    // API's own listen address, or the inbound that carries its tag.
    st_.api_address = morvane::vpn::VpnStatisticsAddress(st_.config);
    if (st_.api_address.empty()) {
      Log("WARNING: the configuration's API has no loopback or IP address with a port; traffic totals stay 0");
    }

    std::filesystem::path path;
    if (!s_.WriteTempConfig(st_.config, &path)) {
      Err("Failed to write Xray config for VPN");
      Log("ERROR: failed to write Xray config for VPN");
      return Fail();
    }
    st_.temp_config_path = path;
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
    if (!s_.SleepWhileRunning(200) || !st_.running) return GiveUp();
    return Next::kContinue;
  }

  Next SocksPort() {
    Err("VPN Service: Analyzing config to find SOCKS port...");
    morvane::SocksPortDetection found = morvane::DetectVpnSocksPort(st_.config);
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
    st_.socks_port = found.port;
    if (!s_.WaitForSocksListen(found.port, 8000)) {
      // Xray names the listener it could not open: that port, not the
      // SOCKS port, is the one another program took.
      const uint16_t failed = s_.XrayListenFailurePort();
      if (failed != 0) {
        Log("ERROR: Xray could not listen on port " + std::to_string(failed) +
            ": another program holds it, or Windows keeps it reserved");
      } else {
        Log("ERROR: Xray SOCKS not ready on 127.0.0.1:" + port +
            " — port may be in use by another VPN client");
      }
      return Abort();
    }
    return Next::kContinue;
  }

  Next Tun2SocksAndAdapter() {
    if (!s_.StartTun2Socks(st_.socks_port)) {
      Err("Failed to start Tun2Socks");
      return Abort();
    }
    if (!st_.running) return GiveUp();
    Err("VPN Service: Waiting for Morvane adapter...");
    if (!s_.WaitForTunnelAdapter(20000)) {
      Err("VPN Service: Morvane adapter did not appear in time");
      Log("Morvane adapter did not appear within 20s");
      return Abort();
    }
    EnableTunnelInterface();
    if (!st_.running || !s_.SleepWhileRunning(400)) return GiveUp();
    Err("VPN Service: Configuring TUN interface...");
    if (!st_.running) return GiveUp();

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
    const std::string host = morvane::ExtractServerAddress(st_.config);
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
    if (host.empty() || server_address_.empty() || st_.routes.physical_gateway_.empty()) {
      Log("ERROR: server bypass incomplete — aborting connect");
      Diagnose();
      return Abort();
    }

    // Every bypass step below looks at the stop flag before each command, so a
    // stop never waits for the rest of a long meta list.
    if (!st_.running) return GiveUp();
    if (!st_.meta.panelHost.empty())
      s_.AddHostBypassRoutes(st_.meta.panelHost);
    else
      Log("WARNING: panelHost missing from morvaneMeta — panel may loop via TUN");
    const std::vector<std::string> direct = st_.meta.directDomains;
    for (const std::string& domain : direct) {
      if (!st_.running) return GiveUp();
      s_.AddHostBypassRoutes(domain);
    }
    if (!st_.running) return GiveUp();
    s_.AddLanBypassRoutes();
    if (!st_.running) return GiveUp();
    s_.OpenProxySharingFirewall();
    if (!st_.running) return GiveUp();
    if (HasIPv6DefaultRoute())
      Log("diag: IPv6 default present — WFP will block non-tunnel IPv6 outbound at DNS-guard "
          "install");
    return Next::kContinue;
  }

  void AddServerRoutes(const std::vector<std::string>& addresses, const std::string& gateway) {
    st_.routes.physical_gateway_ = gateway;
    Log("Physical gateway: " + gateway);
    Err("VPN Service: Default gateway: " + gateway);
    st_.routes.server_bypass_ip_ = server_address_;
    for (const std::string& address : addresses) {
      if (!st_.running) return;
      AddSessionRoute(st_.routes, address, "255.255.255.255", gateway, "VPN Service: Adding bypass route: ");
      if (address != addresses.front()) st_.routes.bypass_ips_.push_back(address);
    }
    if (!st_.running) return;
    Err("VPN Service: Adding DNS bypass routes...");
    for (const char* resolver : {"8.8.8.8", "1.1.1.1"}) {
      if (!st_.running) return;
      AddSessionRoute(st_.routes, resolver, "255.255.255.255", gateway);
    }
  }

  Next SocksPathProbe() {
    const uint16_t port = st_.socks_port;
    bool passed = false;
    if (port != 0) {
      for (int attempt = 1; attempt <= 4 && !passed; ++attempt) {
        if (!st_.running) break;
        if (attempt > 1 && !s_.SleepWhileRunning(800)) break;
        for (const std::string& url : {ProbeUrl1(), ProbeUrl2()}) {
          if (!st_.running) break;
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
      if (!st_.running) return GiveUp();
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
    if (!s_.SleepWhileRunning(200) || !st_.running) return GiveUp();
    if (!s_.ApplyDnsLeakProtection(adapter_)) {
      Log("ERROR: DNS leak protection failed — aborting connect");
      return Abort();
    }
    if (!st_.running) return GiveUp();
    WintunHolder::Instance().RenameNetworkProfiles();
    st_.connected = true;
    Log("Morvane tunnel ready (SOCKS + TUN path + DNS guard)");
    Err("VPN Service: TUN interface configured and default route added");
    s_.StartStatsThread();
    return Next::kContinue;
  }

  void Monitor() {
    while (st_.running && !st_.stopping) {
      if (s_.XrayExited()) {
        if (st_.stopping) break;
        Err("Xray process exited unexpectedly");
        Log("Xray process exited unexpectedly");
        st_.running = false;
        break;
      }
      if (s_.Tun2SocksExited()) {
        if (st_.stopping) break;
        Err("Tun2Socks process exited unexpectedly");
        Log("Tun2Socks process exited unexpectedly");
        st_.running = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    st_.connected = false;
    if (!st_.stopping) GiveUp();
    s_.JoinStatsThread();
  }

  ConnectSteps& s_;
  const ConnectState st_;
  std::string adapter_ = "Morvane";
  std::string server_address_;
};

}  // namespace

void RunConnectSequence(ConnectSteps& steps) { ConnectSequence(steps).Run(); }
