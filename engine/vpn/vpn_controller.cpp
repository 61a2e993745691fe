#include "engine/vpn/vpn_controller.h"

#include <iostream>
#include <system_error>

#include "engine/common/engine_host.h"
#include "engine/common/exit_teardown.h"
#include "engine/config/comments.h"
#include "engine/leak/dns_guard.h"
#include "engine/log/tunnel_log.h"
#include "engine/process/child_token.h"
#include "engine/proxy/proxy_service.h"
#include "engine/vpn/left_behind_recovery.h"
#include "engine/vpn/network_records.h"
#include "engine/vpn/vpn_service.h"
#include "engine/vpn/vpn_text.h"

namespace {

bool Fail(const std::string& message, std::string* error) {
  std::cerr << message << std::endl;
  if (error) *error = message;
  return false;
}

// A start that fails has no session: on the service path the rights it took
// up for its caller go with it.
bool FailStart(const std::string& message, std::string* error) {
  morvane::EndSessionCallerRights();
  return Fail(message, error);
}

}  // namespace

VpnController& VpnController::Instance() {
  static VpnController controller;
  return controller;
}

VpnController::VpnController() {
  // The process-wide guard is made first so that it is destroyed after the
  // controller: the controller's exit-time stop still removes it.
  DnsGuard::Instance();
  proxy_service_ = std::make_unique<ProxyService>();
  vpn_service_ = std::make_unique<VpnService>();
  vpn_service_->SetStateCallback([this] { RelayStateChange(); });
  // A proxy session that ends by itself ends the controller's session too,
  // as a VPN session's end does: the host is told.
  // Its claim on the network settings goes with it, as at a stop.
  proxy_service_->SetStateCallback([this] {
    ForgetRecordOwnerWhenNoRecords();
    RelayStateChange();
  });
}

VpnController::~VpnController() {
  {
    std::lock_guard<std::mutex> lock(recovery_mutex_);
    if (recovery_thread_.joinable()) {
      // Under the loader lock no thread may be waited for; the host's stop
      // has waited for the worker already.
      if (morvane::ExitTeardownDisabled()) {
        recovery_thread_.detach();
      } else {
        recovery_thread_.join();
      }
    }
  }
  if (morvane::ExitTeardownDisabled()) {
    // Destroyed under the loader lock of an unloading library: the sessions'
    // teardown would start and wait for threads and processes there. The
    // host has stopped the engine already; the process is ending.
    (void)vpn_service_.release();
    (void)proxy_service_.release();
    return;
  }
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      StopActiveMode();
    }
    {
      std::lock_guard<std::mutex> lock(callback_mutex_);
      state_callback_ = nullptr;
    }
    vpn_service_.reset();
    proxy_service_.reset();
  } catch (...) {
  }
}

void VpnController::StopActiveMode() {
  if (proxy_mode_) {
    if (proxy_service_) proxy_service_->Stop();
    ForgetRecordOwnerWhenNoRecords();
  } else if (vpn_service_) {
    vpn_service_->Stop();
  }
}

void VpnController::BeginLeftBehindRecovery(std::function<bool()> elevated, std::function<bool()> leftToService) {
  if (morvane::EngineHostedByService()) return;  // the service recovers before it serves
  std::lock_guard<std::mutex> lock(recovery_mutex_);
  if (recovery_begun_) return;
  recovery_begun_ = true;
  try {
    recovery_thread_ = std::thread([elevated = std::move(elevated), leftToService = std::move(leftToService)] {
      try {
        const bool serviceInstalled = leftToService && leftToService();
        const bool mayChange = !serviceInstalled && elevated && elevated();
        LeftBehindRecovery outcome = RecoverLeftBehindState(mayChange, serviceInstalled);
        std::cerr << "VpnController: start-up recovery: " << LeftBehindRecoveryName(outcome) << std::endl;
      } catch (...) {
        TunnelLog::Write("ERROR: start-up recovery ended by an exception");
      }
    });
  } catch (const std::system_error&) {
    TunnelLog::Write("ERROR: start-up recovery could not start its worker");
  }
}

void VpnController::WaitForLeftBehindRecovery() {
  std::lock_guard<std::mutex> lock(recovery_mutex_);
  if (recovery_thread_.joinable()) recovery_thread_.join();
}

bool VpnController::Start(const std::string& text, bool proxyOnly, std::string* error) {
  // What an earlier process left is put back before a session changes anything.
  WaitForLeftBehindRecovery();
  // Comments go once, here: every later reading, Xray's included, sees the
  // same text.
  const std::string config = morvane::StripXrayComments(text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) {
    running_ = false;
    StopActiveMode();
  } else if (proxy_mode_ && proxy_service_) {
    // A proxy session that ended by itself still holds its threads and its
    // Xray handle until a stop.
    proxy_service_->Stop();
  }
  // The previous session is over: on the service path its caller's rights go,
  // and those of this start's caller come.
  morvane::BeginSessionCallerRights();
  if (!morvane::vpn::LooksLikeJsonConfig(config))
    return FailStart("Invalid VPN configuration. The server config could not be parsed.", error);
  // One session holds the machine's network settings at a time, in either
  // mode: a start that finds them held by another live process, or cannot
  // record itself as their holder, ends here, before its first change (no
  // teardown, no sweep of stray processes, nothing of the machine touched).
  const std::string refusal = ClaimNetworkSettingsForSession();
  if (!refusal.empty()) return FailStart(refusal, error);
  config_ = config;
  proxy_mode_ = proxyOnly;

  if (proxyOnly) {
    if (!proxy_service_) {
      ForgetRecordOwnerWhenNoRecords();
      return FailStart("Proxy service is unavailable.", error);
    }
    // Up before the worker exists: a session that ends at once clears it
    // through RelayStateChange, and nothing sets it again.
    running_ = true;
    if (!proxy_service_->Start(config)) {
      running_ = false;
      ForgetRecordOwnerWhenNoRecords();
      return FailStart(
          "Could not start proxy mode. Ensure xray.exe is in the xray folder next to "
          "mor_vane.exe.",
          error);
    }
    return true;
  }

  std::cerr << "Starting VPN mode with Tun2Socks..." << std::endl;
  if (!vpn_service_) {
    ForgetRecordOwnerWhenNoRecords();
    return FailStart("VPN service is unavailable.", error);
  }
  // The flag goes up before the connect thread exists: a connect that fails
  // at once clears it through RelayStateChange, and nothing sets it again.
  running_ = true;
  std::string failure = vpn_service_->Start(config);
  if (!failure.empty()) {
    running_ = false;
    ForgetRecordOwnerWhenNoRecords();
    return FailStart(failure, error);
  }
  return true;
}

void VpnController::Stop() {
  WaitForLeftBehindRecovery();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  StopActiveMode();
  morvane::EndSessionCallerRights();
}

bool VpnController::IsConnected() {
  if (proxy_mode_) return running_;
  return vpn_service_ && vpn_service_->IsConnected();
}

void VpnController::GetTraffic(int64_t* uplink, int64_t* downlink) {
  int64_t up = 0, down = 0;
  if (proxy_mode_) {
    if (proxy_service_) proxy_service_->GetTraffic(up, down);
  } else if (vpn_service_) {
    vpn_service_->GetTrafficStats(&up, &down);
  }
  if (uplink) *uplink = up;
  if (downlink) *downlink = down;
}

bool VpnController::IsAdapterPresent() {
  if (proxy_mode_) return false;
  return vpn_service_ && vpn_service_->IsTunnelAdapterPresent();
}

int VpnController::TestDelay(const std::string& url) {
  if (proxy_mode_) return proxy_service_ ? proxy_service_->TestCurrentDelay(url) : -1;
  return vpn_service_ ? vpn_service_->ProbeThroughTunnel(url) : -1;
}

int VpnController::TestConfigDelay(const std::string& config, const std::string& url) {
  return proxy_service_ ? proxy_service_->TestConfigDelay(morvane::StripXrayComments(config), url) : -1;
}

std::string VpnController::GetCoreVersion() {
  return proxy_service_ ? proxy_service_->GetCoreVersion() : std::string("Unknown");
}

void VpnController::SetStateCallback(std::function<void()> callback) {
  std::function<void()> old;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    old = std::move(state_callback_);
    state_callback_ = std::move(callback);
  }
  // The old function object goes outside the lock: it may own the host's state.
}

void VpnController::RelayStateChange() {
  running_ = false;
  // The session is over, however it ended (a failed connect step, a child
  // that died, a proxy session that ended by itself, a stop): on the service
  // path its caller's rights go now, not at the next start or stop. Every
  // end is relayed from the session's own threads, which a start joins
  // before it takes up the next caller's rights.
  morvane::EndSessionCallerRights();
  // A copy is called, outside the lock, so that the callback may take its
  // own locks and a concurrent SetStateCallback never frees it mid-call.
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback = state_callback_;
  }
  if (callback) callback();
}
