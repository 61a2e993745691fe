// The one entry point to the tunnel engine: proxy mode or VPN mode, chosen by
// each start and remembered for every later request. Starts and stops are
// serialised; the queries take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ProxyService;
class VpnService;

class VpnController {
 public:
  static VpnController& Instance();

  bool Start(const std::string& config, bool proxyOnly, std::string* error);
  void Stop();

  bool IsConnected();
  void GetTraffic(int64_t* uplink, int64_t* downlink);
  bool IsAdapterPresent();
  int TestDelay(const std::string& url);
  int TestConfigDelay(const std::string& config, const std::string& url);
  std::string GetCoreVersion();
  void SetStateCallback(std::function<void()> callback);
  // Registered on both sessions: a VPN connect thread ended, or a proxy
  // session ended by itself.
  void RelayStateChange();
  // In the user's own process: starts, on a worker of its own, the recovery
  // of what a session of an earlier process left (RecoverLeftBehindState),
  // once per engine. `leftToService` runs on that worker first; true (the
  // service is installed and recovers at its own start) leaves the records
  // to the service.
  // `elevated` tells, on the worker, whether this process may change the
  // machine's network settings. Start and Stop wait for the worker.
  void BeginLeftBehindRecovery(std::function<bool()> elevated, std::function<bool()> leftToService);
  // The tunnel service's extra teardown after Stop at a service stop.
  // Defined only in the service program (service/service_stop_teardown.cpp).
  void ShutdownForServiceStop();

  ~VpnController();
  VpnController(const VpnController&) = delete;
  VpnController& operator=(const VpnController&) = delete;

  std::atomic<bool> running_{false};
  std::string config_;
  std::atomic<bool> proxy_mode_{false};
  std::unique_ptr<ProxyService> proxy_service_;
  std::unique_ptr<VpnService> vpn_service_;
  std::function<void()> state_callback_;
  std::mutex mutex_;
  // Guards state_callback_: the host sets and clears it while the connect
  // thread may be calling it.
  std::mutex callback_mutex_;

 private:
  VpnController();
  void StopActiveMode();
  void WaitForLeftBehindRecovery();

  std::mutex recovery_mutex_;
  std::thread recovery_thread_;
  bool recovery_begun_ = false;
};
