// The extra teardown of a service stop (the engine members
// VpnController::ShutdownForServiceStop and VpnService::ServiceStopTeardown
// live in this program only) and its plain parts.
#pragma once

#include <string>
#include <vector>

// How long the teardown polls for a background DNS restore.
inline constexpr int kServiceStopDnsWaitMs = 12000;

// The host routes the teardown deletes: the session's bypass addresses, the
// server's, then the two resolvers.
std::vector<std::string> ServiceStopHostRoutes(const std::vector<std::string>& bypassIps,
                                               const std::string& serverBypassIp);
