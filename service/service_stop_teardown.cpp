#include "service/service_stop_teardown.h"

#include "engine/net/bypass_routes.h"
#include "engine/process/child_process.h"
#include "engine/records/record_owner.h"
#include "engine/vpn/vpn_controller.h"
#include "engine/vpn/vpn_service.h"

std::vector<std::string> ServiceStopHostRoutes(const std::vector<std::string>& bypassIps,
                                               const std::string& serverBypassIp) {
  std::vector<std::string> out = bypassIps;
  if (!serverBypassIp.empty()) out.push_back(serverBypassIp);
  out.push_back("8.8.8.8");
  out.push_back("1.1.1.1");
  return out;
}

void VpnController::ShutdownForServiceStop() {
  running_.exchange(false);
  if (vpn_service_) vpn_service_->ServiceStopTeardown();
}

void VpnService::ServiceStopTeardown() {
  connected_ = false;
  running_ = false;
  // An in-process session that holds the network settings keeps its
  // tunnel, its host routes and its programs.
  if (RecordsHeldByAnotherLiveProcess()) {
    TerminateChildren();
    return;
  }
  DropTunnelDefaultRoutes();
  ClearTunnelAddress();
  TerminateChildren();
  TerminateStaleProcesses();
  DeleteHostRoutes(ServiceStopHostRoutes(routes_.bypass_ips_, routes_.server_bypass_ip_));
  DropTunnelDefaultRoutes();
  ClearTunnelAddress();
  WaitPendingDnsRestore(kServiceStopDnsWaitMs);
}
