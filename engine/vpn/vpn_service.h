// The VPN-mode session: Xray as the local SOCKS proxy, tun2socks bridging the
// Wintun adapter "Morvane" to it, the tunnel's address and routes, and DNS
// leak protection. One object per process, owned by VpnController and reused
// for every VPN-mode session.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/secure_temp_file.h"
#include "engine/config/config_meta.h"
#include "engine/leak/dns_backup.h"
#include "engine/net/bypass_routes.h"
#include "engine/process/child_process.h"
#include "engine/vpn/vpn_text.h"

// What one Xray's output says while it runs, read by its two output
// readers (standard output and error, each on a thread of its own): the
// port of the first listen that failed.
class XrayOutputWatch {
 public:
  void Feed(int stream, const std::string& chunk);
  void StreamEnded(int stream);
  // The port of the first failed listen (0: none said so); waits up to
  // `waitMs` for both streams to end first.
  uint16_t ListenFailurePort(int waitMs);

 private:
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  morvane::vpn::XrayListenFailureScan scans_[2];
  bool ended_[2] = {false, false};
  uint16_t first_ = 0;
};

class VpnService {
 public:
  VpnService();
  ~VpnService();
  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  // Start checks on the caller's thread, then the connect thread. Returns the
  // error text, empty when the connect thread runs.
  std::string Start(const std::string& config);
  // The full teardown; safe at any time, also when nothing ever ran. What
  // another live process holds (the network settings of its session, its
  // records, the programs of this folder) it leaves alone.
  void Stop();
  // A second pass over the tunnel's processes and routes at a service stop,
  // with a longer wait for the background DNS restore. Defined only in the
  // service program (service/service_stop_teardown.cpp).
  void ServiceStopTeardown();

  bool IsConnected() const { return connected_.load(); }
  bool IsRunning() const { return running_.load(); }
  void GetTrafficStats(int64_t* uplink, int64_t* downlink);
  void SetStateCallback(std::function<void()> callback);

  // A timed GET of `url` through the session's SOCKS port; -1 unless the
  // tunnel is ready.
  int ProbeThroughTunnel(const std::string& url);

  // Network queries declared here; they read nothing of the object.
  std::string GetPhysicalGateway();
  std::vector<std::string> ResolveIPv4(const std::string& host);
  bool IsTunnelAdapterPresent();

  std::filesystem::path LocateXray();
  std::filesystem::path LocateTun2Socks();

  // Polls the pending background DNS restores up to `timeoutMs`, then waits
  // for a restore in progress to end.
  static void WaitPendingDnsRestore(int timeoutMs);

  // Connect thread pieces (public for the tests that drive them directly).
  void ConnectThread();
  bool WaitForSocksListen(uint16_t port, int timeoutMs);
  bool WaitForTunnelAdapter(int timeoutMs);
  bool SleepWhileRunning(int ms);
  void AbortConnect();
  void NotifyStateChanged();
  bool WriteTempConfig(const std::string& config, std::filesystem::path* path);
  std::string InjectXrayConfig(const std::string& config);

  // Configuration paths are UTF-8.
  bool StartXray(const std::string& configPath);
  // The port the running Xray said it could not listen on; 0 when it said
  // none. Once Xray has ended, its last output is read first.
  uint16_t XrayListenFailurePort();
  bool StartTun2Socks(uint16_t socksPort);
  bool ValidateXrayConfig(const std::string& configPath);
  bool RunXrayCapture(const std::string& arguments, std::string& output);
  void StatsPollThread();

  void AddHostBypassRoutes(const std::string& entry);
  void AddLanBypassRoutes();
  void OpenProxySharingFirewall();
  void CleanupNetwork();
  bool ApplyDnsLeakProtection(const std::string& tunnelAdapterName);
  void RestoreDnsSync();
  void RestoreDnsAsync();

  // Whether the Xray or tun2socks child of the session exists and has ended.
  bool XrayExited();
  bool Tun2SocksExited();
  // Terminates and deletes both children (tun2socks first).
  void TerminateChildren();

  // The fields of the session.
  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::thread connect_thread_;
  std::thread stats_thread_;
  std::unique_ptr<ChildProcess> xray_process_;
  std::shared_ptr<XrayOutputWatch> xray_output_;  // of xray_process_
  std::unique_ptr<ChildProcess> tun2socks_process_;
  std::filesystem::path xray_path_;
  std::filesystem::path tun2socks_path_;
  std::filesystem::path temp_config_path_;
  std::string config_;
  // physical_gateway_, server_bypass_ip_ and bypass_ips_ of the session.
  SessionRoutes routes_;
  morvane::ConfigMeta meta_;
  std::vector<std::string> os_dns_servers_;
  std::function<void()> state_callback_;
  // Orders the statistics thread's updates against the zeroing of a stop;
  // readers take no lock.
  std::mutex stats_mutex_;
  std::atomic<int64_t> uplink_bytes_{0};
  std::atomic<int64_t> downlink_bytes_{0};
  std::string api_address_;
  std::atomic<uint16_t> socks_port_{0};
  std::vector<AdapterDnsBackup> dns_backups_;

  // Test builds may run this on Start's thread once the connect thread is
  // launched, before Start returns; the shipped program never sets it.
  std::function<void()> on_connect_launched_for_testing_;

  // Guards xray_process_ and tun2socks_process_: the connect thread, Stop and
  // AbortConnect all reach them.
  std::mutex process_mutex_;
  // The open temporary configuration (protected folder, removed at stop).
  morvane::SecureTempFile temp_config_;

 private:
  // Stop's body; `releaseClaim` false keeps the claim on the network
  // settings that the start calling it has just made.
  void StopSession(bool releaseClaim);
  // Whether the network settings are this process's to put back, with the
  // log line of a stop or abort that leaves them to their holder.
  bool NetworkSettingsOurs(const char* what);
  // Forgets the session's in-memory backups and routes without acting on
  // them: they belong to another session now.
  void DropSessionNetworkState();
  // Puts a started record into its member (closing the previous one).
  void InstallChild(std::unique_ptr<ChildProcess>* member, std::unique_ptr<ChildProcess> record);
  bool ChildExited(const std::unique_ptr<ChildProcess>& member);
  void DiagnoseConnect(const std::string& serverAddress);
  void RemoveTempConfig();
};

// Drains one tun2socks pipe into the standard error stream and the shared
// log, dropping info and debug records. Owns and closes `pipe`.
void Tun2SocksOutputReader(HANDLE pipe, std::string tag);
