#include "engine/vpn/vpn_service.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <system_error>

#include "engine/common/text.h"
#include "engine/config/api_ports.h"
#include "engine/config/vpn_config.h"
#include "engine/leak/dns_guard.h"
#include "engine/records/record_owner.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/bypass_routes.h"
#include "engine/net/wintun_holder.h"
#include "engine/process/child_token.h"
#include "engine/process/program_lookup.h"
#include "engine/vpn/connect_sequence.h"
#include "engine/vpn/connect_steps.h"
#include "engine/vpn/network_records.h"
#include "engine/vpn/probes.h"
#include "engine/vpn/vpn_text.h"

namespace {

constexpr wchar_t kTempSubfolder[] = L"flutter_vless_vpn";
constexpr char kTempPrefix[] = "vpn_config_";
constexpr char kTempSuffix[] = ".json";

// The session as its connect sequence sees it.
class SessionSteps final : public ConnectSteps {
 public:
  explicit SessionSteps(VpnService& s) : s_(s) {}

  ConnectState State() override {
    return ConnectState{s_.running_,    s_.stopping_,    s_.connected_,
                        s_.config_,     s_.api_address_, s_.temp_config_path_,
                        s_.socks_port_, s_.routes_,      s_.meta_};
  }

  void AbortConnect() override { s_.AbortConnect(); }
  bool SleepWhileRunning(int ms) override { return s_.SleepWhileRunning(ms); }
  std::string InjectXrayConfig(const std::string& config) override {
    return s_.InjectXrayConfig(config);
  }
  bool WriteTempConfig(const std::string& config, std::filesystem::path* path) override {
    return s_.WriteTempConfig(config, path);
  }
  bool ValidateXrayConfig(const std::string& configPath) override {
    return s_.ValidateXrayConfig(configPath);
  }
  bool StartXray(const std::string& configPath) override { return s_.StartXray(configPath); }
  bool WaitForSocksListen(uint16_t port, int timeoutMs) override {
    return s_.WaitForSocksListen(port, timeoutMs);
  }
  bool StartTun2Socks(uint16_t socksPort) override { return s_.StartTun2Socks(socksPort); }
  bool WaitForTunnelAdapter(int timeoutMs) override { return s_.WaitForTunnelAdapter(timeoutMs); }
  bool XrayExited() override { return s_.XrayExited(); }
  uint16_t XrayListenFailurePort() override { return s_.XrayListenFailurePort(); }
  bool Tun2SocksExited() override { return s_.Tun2SocksExited(); }
  std::vector<std::string> ResolveIPv4(const std::string& host) override {
    return s_.ResolveIPv4(host);
  }
  std::string GetPhysicalGateway() override { return s_.GetPhysicalGateway(); }
  void AddHostBypassRoutes(const std::string& entry) override { s_.AddHostBypassRoutes(entry); }
  void AddLanBypassRoutes() override { s_.AddLanBypassRoutes(); }
  void OpenProxySharingFirewall() override { s_.OpenProxySharingFirewall(); }
  bool ApplyDnsLeakProtection(const std::string& tunnelAdapterName) override {
    return s_.ApplyDnsLeakProtection(tunnelAdapterName);
  }
  void ReleaseOwnerClaim() override {
    // A stop that runs now does it after its own teardown.
    if (!s_.stopping_) ForgetRecordOwnerWhenNoRecords();
  }
  void StartStatsThread() override {
    VpnService* service = &s_;
    s_.stats_thread_ = std::thread([service] { service->StatsPollThread(); });
  }
  void JoinStatsThread() override {
    if (s_.stats_thread_.joinable()) s_.stats_thread_.join();
  }

 private:
  VpnService& s_;
};

}  // namespace

VpnService::VpnService() : api_address_("127.0.0.1:" + std::to_string(morvane::DefaultApiPorts().vpn)) {
  routes_.running_ = &running_;
  xray_path_ = LocateXray();
  if (!xray_path_.empty())
    std::cerr << "VpnService: Found Xray executable at: " << xray_path_ << std::endl;
  else
    std::cerr << "VpnService: WARNING - Xray executable not found!" << std::endl;
  tun2socks_path_ = LocateTun2Socks();
  if (!tun2socks_path_.empty())
    std::cerr << "VpnService: Found Tun2Socks executable at: " << tun2socks_path_ << std::endl;
  else
    std::cerr << "VpnService: WARNING - Tun2Socks executable not found!" << std::endl;
  WintunHolder& holder = WintunHolder::Instance();
  holder.PurgeOrphanAdapters();
  holder.EnsureAdapter();
  holder.RenameNetworkProfiles();
}

VpnService::~VpnService() {
  try {
    Stop();
    RemoveTempConfig();
  } catch (...) {
  }
}

std::filesystem::path VpnService::LocateXray() {
  return morvane::LocateVpnExecutable(L"xray.exe").value_or(std::filesystem::path());
}

std::filesystem::path VpnService::LocateTun2Socks() {
  return morvane::LocateVpnExecutable(L"tun2socks.exe").value_or(std::filesystem::path());
}

std::string VpnService::Start(const std::string& config) {
  // The controller has claimed the network settings for this session.
  StopSession(false);
  config_ = config;
  meta_ = morvane::ConfigMeta();
  routes_.bypass_ips_.clear();
  os_dns_servers_.clear();
  meta_ = morvane::ParseConfigMeta(config_);
  connected_ = false;
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    uplink_bytes_ = 0;
    downlink_bytes_ = 0;
  }
  xray_path_ = LocateXray();
  tun2socks_path_ = LocateTun2Socks();
  if (xray_path_.empty()) {
    std::cerr << "Xray executable not found." << std::endl;
    return "xray.exe not found. Place it in the xray folder next to mor_vane.exe (with geoip.dat "
           "and geosite.dat).";
  }
  if (tun2socks_path_.empty()) {
    std::cerr << "Tun2Socks executable not found." << std::endl;
    return "tun2socks.exe not found. Place it in the xray folder next to mor_vane.exe (with "
           "wintun.dll).";
  }
  std::filesystem::path folder = xray_path_.parent_path();
  std::error_code ec;
  if (!std::filesystem::exists(folder / "geoip.dat", ec) ||
      !std::filesystem::exists(folder / "geosite.dat", ec))
    return "geoip.dat / geosite.dat missing in the xray folder next to mor_vane.exe.";
  if (!std::filesystem::exists(folder / "wintun.dll", ec))
    return "wintun.dll missing in the xray folder next to mor_vane.exe.";

  // Files that an earlier process left behind when it ended without a stop.
  morvane::SweepTempLeftovers(kTempSubfolder, kTempPrefix, kTempSuffix);

  running_ = true;
  try {
    connect_thread_ = std::thread([this] { ConnectThread(); });
  } catch (const std::system_error&) {
    running_ = false;
    return "VPN service is unavailable.";
  }
  if (on_connect_launched_for_testing_) on_connect_launched_for_testing_();
  return std::string();
}

void VpnService::Stop() { StopSession(true); }

bool VpnService::NetworkSettingsOurs(const char* what) {
  DWORD holder = 0;
  if (CurrentRecordOwner(&holder) != RecordOwnerState::kAlive) return true;
  TunnelLog::Write(std::string(what) + ": the network settings are held by running process " +
                   std::to_string(holder) + "; only this process's own programs were ended");
  return false;
}

void VpnService::DropSessionNetworkState() {
  dns_backups_.clear();
  routes_.server_bypass_ip_.clear();
  routes_.bypass_ips_.clear();
  routes_.added_.clear();
  routes_.physical_gateway_.clear();
  meta_ = morvane::ConfigMeta();
}

void VpnService::StopSession(bool releaseClaim) {
  stopping_ = true;
  const auto start = std::chrono::steady_clock::now();

  // A session of another process (another window of this program, or
  // another install of it) holds the machine's network settings: its
  // tunnel, routes, DNS, policy values, records and the programs under this
  // folder are its own, and this stop ends only this process's children.
  const bool ours = NetworkSettingsOurs("stop");
  TerminateChildren();
  if (ours) TerminateStaleProcesses();

  running_ = false;
  connected_ = false;
  socks_port_ = 0;
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    uplink_bytes_ = 0;
    downlink_bytes_ = 0;
  }

  if (ours) {
    DropTunnelDefaultRoutes();
    ClearTunnelAddress();
  }

  // This process's own filters (its own dynamic session).
  DnsGuard::Instance().Remove();
  if (ours) RestoreSmhnrPolicy();

  if (connect_thread_.joinable()) connect_thread_.join();
  if (stats_thread_.joinable()) stats_thread_.join();

  if (ours) {
    CleanupNetwork();
    WaitPendingDnsRestore(5000);
    // A stop that left no record leaves no owner file either: it would keep a
    // service start from its recovery while this process lives.
    if (releaseClaim) ForgetRecordOwnerWhenNoRecords();
  } else {
    DropSessionNetworkState();
  }
  RemoveTempConfig();

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  TunnelLog::Write("Stop completed in " + std::to_string(ms) + "ms");
  stopping_ = false;
}

void VpnService::ConnectThread() {
  try {
    SessionSteps steps(*this);
    RunConnectSequence(steps);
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

void VpnService::AbortConnect() {
  connected_ = false;
  TerminateChildren();
  if (stopping_) return;  // the running Stop does the rest
  if (!NetworkSettingsOurs("connect abort")) {
    DropSessionNetworkState();
    return;
  }
  TerminateStaleProcesses();
  CleanupNetwork();
  WaitPendingDnsRestore(5000);
  ForgetRecordOwnerWhenNoRecords();
}

bool VpnService::SleepWhileRunning(int ms) {
  // Steps of at most 100 ms towards one deadline, so that the late wake-ups
  // of the single steps do not add up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (running_) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(100)));
  }
  return running_;
}

bool VpnService::WriteTempConfig(const std::string& config, std::filesystem::path* path) {
  try {
    std::string error;
    // On the service path the session's caller may read it: their Xray does.
    if (!temp_config_.Create(kTempSubfolder, kTempPrefix, kTempSuffix, config, &error,
                             morvane::SessionCallerSid())) {
      if (!error.empty()) std::cerr << "VPN Service: " << error << std::endl;
      return false;
    }
    *path = temp_config_.path();
    return true;
  } catch (...) {
    return false;
  }
}

void VpnService::RemoveTempConfig() {
  if (temp_config_path_.empty()) return;
  temp_config_.Remove();
  std::error_code ec;
  if (std::filesystem::exists(temp_config_path_, ec)) std::filesystem::remove(temp_config_path_, ec);
  // The protected folder goes too once it holds nothing (remove refuses otherwise).
  std::filesystem::remove(temp_config_path_.parent_path(), ec);
}

void VpnService::GetTrafficStats(int64_t* uplink, int64_t* downlink) {
  if (uplink) *uplink = uplink_bytes_;
  if (downlink) *downlink = downlink_bytes_;
}

void VpnService::SetStateCallback(std::function<void()> callback) {
  state_callback_ = std::move(callback);
}

void VpnService::NotifyStateChanged() {
  try {
    if (state_callback_) state_callback_();
  } catch (...) {
  }
}

int VpnService::ProbeThroughTunnel(const std::string& url) {
  uint16_t port = socks_port_;
  if (port == 0 || !running_ || !connected_) return -1;
  return ProbeViaSocks(port, url);
}

std::string VpnService::InjectXrayConfig(const std::string& config) {
  morvane::VpnXrayRewrite r = morvane::RewriteVpnXrayConfig(config, meta_);
  os_dns_servers_ = r.osDnsServers;
  return r.config;
}

void VpnService::InstallChild(std::unique_ptr<ChildProcess>* member,
                              std::unique_ptr<ChildProcess> record) {
  std::unique_ptr<ChildProcess> previous;
  {
    std::lock_guard<std::mutex> lock(process_mutex_);
    previous = std::move(*member);
    *member = std::move(record);
  }
  previous.reset();  // closes the old record outside the lock
}

bool VpnService::ChildExited(const std::unique_ptr<ChildProcess>& member) {
  std::lock_guard<std::mutex> lock(process_mutex_);
  return member && !member->IsAlive();
}

bool VpnService::XrayExited() { return ChildExited(xray_process_); }

bool VpnService::Tun2SocksExited() { return ChildExited(tun2socks_process_); }

void VpnService::TerminateChildren() {
  std::lock_guard<std::mutex> lock(process_mutex_);
  if (tun2socks_process_) {
    tun2socks_process_->Terminate();
    tun2socks_process_.reset();
  }
  if (xray_process_) {
    xray_process_->Terminate();
    xray_process_.reset();
  }
}
