// The Windows defaults of the configuration text functions: the real
// loopback socket tests and the shared log. Everything else under
// engine/config/ needs no Windows call and is also built natively (the
// fuzz target under tests/fuzz/ links it without this file).
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/config/vpn_config.h"
#include "engine/log/tunnel_log.h"

namespace morvane {

PortProbe LoopbackPortProbe() { return PortProbe{IsLoopbackPortFree, FindFreeLoopbackPort, IsPortFreeAt}; }

ConfigLogSink TunnelLogSink() {
  return [](const std::string& line) { TunnelLog::Write(line); };
}

PortRemapResult RemapBusyPorts(std::string config) {
  return RemapBusyPorts(std::move(config), LoopbackPortProbe(), TunnelLogSink());
}

VpnXrayRewrite RewriteVpnXrayConfig(const std::string& config, const ConfigMeta& meta) {
  return RewriteVpnXrayConfig(config, meta, TunnelLogSink());
}

std::optional<std::string> PrepareProxyConfigFile(const std::filesystem::path& path, bool force) {
  return PrepareProxyConfigFile(path, force, LoopbackPortProbe());
}

}  // namespace morvane
