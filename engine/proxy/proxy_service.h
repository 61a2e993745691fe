// The proxy-mode session: Xray alone as the local SOCKS proxy, with the
// per-connection proxy settings pointed at it, traffic totals from Xray's
// statistics API, and the delay tests and core version that the plugin asks for
// whatever the mode.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/secure_temp_file.h"
#include "engine/config/api_ports.h"
#include "engine/process/child_process.h"
#include "engine/proxy/system_proxy.h"
#include "engine/proxy/xray_api_client.h"

// Serialises the port choice and the first 350 ms of concurrent configuration
// delay tests; never held with another engine lock.
extern std::mutex g_delay_test_mutex;

// The API object that the preparation inserts lists the handler and logger
// services too; nothing here uses them, and on an unauthenticated loopback
// port they would let any local process add inbounds and outbounds. Narrows
// that inserted list to the statistics service. True when it changed.
bool RestrictInsertedApiToStats(std::string& text);

// Delay in whole milliseconds of one HEAD request to `url` through the SOCKS
// inbound on 127.0.0.1:`socksPort`; -1 on failure or below 1 ms.
int HttpHeadDelayViaSocks(uint16_t socksPort, const std::string& url);

class ProxyService {
 public:
  ProxyService();
  ~ProxyService();
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  bool Start(const std::string& config);
  void Stop();
  void GetTraffic(int64_t& uplink, int64_t& downlink);
  // Called on the worker thread, without this object's locks, when a session
  // ends by itself (Xray exited, or it could not be started); never after a
  // Stop. An empty function object removes it.
  void SetStateCallback(std::function<void()> callback);

  int TestCurrentDelay(const std::string& url);
  int TestConfigDelay(const std::string& config, const std::string& url);
  std::string GetCoreVersion();

  static std::optional<std::filesystem::path> FindXrayExecutable();
  static std::optional<std::filesystem::path> FindAssetsDir(const std::filesystem::path& xrayPath);

  // The xray.exe in use (a copy; empty when none was found).
  std::filesystem::path XrayPath() const;
  // The API address the session's statistics queries use.
  std::string ApiAddress() const;
  // The temporary configuration file of the current or last session.
  std::filesystem::path TempConfigPath() const;

  // Temporary files: the subfolder of the temporary folder and the name parts.
  static constexpr const wchar_t* kTempSubfolder = L"flutter_vless";
  static constexpr const char* kTempPrefix = "xray_config_";
  static constexpr const char* kTempSuffix = ".json";

 private:
  void WorkerThread();
  void StatsThreadProc();
  void UpdateTraffic();
  bool StartXrayProcess(const std::string& configPath);  // UTF-8 path
  bool WriteTempConfig(const std::string& text, std::wstring& path);
  void RemoveTempConfig();
  void PrepareConfigFile(const std::filesystem::path& path, bool updateApiAddress, bool force);
  std::optional<std::string> DetectApiAddress(const std::filesystem::path& path);
  // Points the per-connection options at host:port; the user's options are
  // captured first, once per session.
  bool SetSystemProxy(const std::string& host, uint16_t port);
  // Puts back the options the session captured; touches nothing when this
  // session never set them. Called under start_mutex_.
  bool ClearSystemProxy();
  void InitApiClient();
  // Sleeps up to `ms`; returns early (false) once running_ is cleared.
  bool WaitWhileRunning(int ms);
  // The worker's end of a session that nobody stopped: clears running_ and
  // tells the owner, unless a Stop got there first.
  void EndByItself();

  std::atomic<bool> running_{false};
  std::thread worker_thread_;
  std::thread stats_thread_;
  std::string config_;
  std::mutex stats_mutex_;
  int64_t uplink_bytes_ = 0;
  int64_t downlink_bytes_ = 0;
  std::unique_ptr<ChildProcess> xray_process_;
  std::shared_ptr<XrayApiClient> api_client_;
  std::filesystem::path temp_config_path_;
  std::filesystem::path xray_path_;
  std::string api_address_ = "127.0.0.1:" + std::to_string(morvane::DefaultApiPorts().proxy);
  std::vector<wchar_t> proxy_server_buffer_;
  std::vector<wchar_t> proxy_bypass_buffer_;
  // The user's per-connection options while the session's proxy is set.
  morvane::SystemProxyHold proxy_hold_;
  // The SOCKS port the running session listens on (after any remapping), set
  // when the worker reads the rewritten file back; 0 outside a session.
  uint16_t socks_port_ = 0;

  // Guards config_, api_client_, xray_path_, api_address_, socks_port_ and
  // temp_config_path_ against the delay tests and the version query, which
  // run on other threads than Start and Stop.
  mutable std::mutex members_mutex_;
  // Makes "set the system proxy and start the statistics thread" and "clear
  // running_ and the system proxy" exclusive, so a Stop during the start
  // sequence leaves no proxy setting and no thread behind.
  std::mutex start_mutex_;
  std::condition_variable wake_;
  std::mutex wake_mutex_;
  morvane::SecureTempFile temp_file_;
  std::function<void()> state_callback_;
  std::mutex callback_mutex_;
  // The version answers xray.exe gave, for that file.
  morvane::CoreVersionMemo version_memo_;
};
