// What the connect sequence of a VPN-mode session is handed: the session's
// state it reads and writes, and the session's operations it calls. The
// session implements it; the sequence knows nothing else of the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/config/config_meta.h"
#include "engine/net/bypass_routes.h"

// The session's fields the sequence reads and writes, by reference.
struct ConnectState {
  std::atomic<bool>& running;
  // Set while a stop runs; the sequence only reads it.
  const std::atomic<bool>& stopping;
  std::atomic<bool>& connected;
  // The configuration: the caller's text, then the one Xray runs.
  std::string& config;
  // Where the statistics thread asks Xray's API.
  std::string& api_address;
  std::filesystem::path& temp_config_path;
  std::atomic<uint16_t>& socks_port;
  SessionRoutes& routes;
  const morvane::ConfigMeta& meta;
};

class ConnectSteps {
 public:
  virtual ~ConnectSteps() = default;

  virtual ConnectState State() = 0;

  // Cleans up what the sequence started so far (children, routes, DNS).
  virtual void AbortConnect() = 0;
  // A connect that ended before its first change: the claim on the network
  // settings goes as at a clean stop (when no record is left).
  virtual void ReleaseOwnerClaim() = 0;
  // Sleeps up to `ms` while the session runs; whether it still runs.
  virtual bool SleepWhileRunning(int ms) = 0;

  // The configuration rewritten for VPN mode.
  virtual std::string InjectXrayConfig(const std::string& config) = 0;
  virtual bool WriteTempConfig(const std::string& config, std::filesystem::path* path) = 0;
  // Configuration paths are UTF-8.
  virtual bool ValidateXrayConfig(const std::string& configPath) = 0;
  virtual bool StartXray(const std::string& configPath) = 0;
  virtual bool WaitForSocksListen(uint16_t port, int timeoutMs) = 0;
  // The port Xray said it could not listen on; 0 when it said none.
  virtual uint16_t XrayListenFailurePort() = 0;
  virtual bool StartTun2Socks(uint16_t socksPort) = 0;
  virtual bool WaitForTunnelAdapter(int timeoutMs) = 0;
  // Whether the Xray or tun2socks child exists and has ended.
  virtual bool XrayExited() = 0;
  virtual bool Tun2SocksExited() = 0;

  virtual std::vector<std::string> ResolveIPv4(const std::string& host) = 0;
  virtual std::string GetPhysicalGateway() = 0;
  virtual void AddHostBypassRoutes(const std::string& entry) = 0;
  virtual void AddLanBypassRoutes() = 0;
  virtual void OpenProxySharingFirewall() = 0;
  virtual bool ApplyDnsLeakProtection(const std::string& tunnelAdapterName) = 0;

  // The statistics thread of a ready session, and its join.
  virtual void StartStatsThread() = 0;
  virtual void JoinStatsThread() = 0;
};
