// Shared pieces of the proxy-mode tests: the xray double in place, its record
// file, configurations, and the per-connection proxy settings read back.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace proxytest {

// Copies the xray double to <program folder>\xray.exe (once) and points its
// record file at a fresh file; returns the record path.
std::filesystem::path InstallXrayDouble(const std::string& recordName);

// Lines of the record file that begin with `kind` ("call" or "relayed").
std::vector<std::string> RecordLines(const std::filesystem::path& record, const std::string& kind);

// A configuration with a socks inbound tagged "in_proxy" on `socksPort` and
// an outbound tagged "proxy"; `extra` is added as top-level members.
std::string SocksConfig(uint16_t socksPort, const std::string& extra = "");

uint16_t FreePort();

struct ProxySettings {
  bool ok = false;
  DWORD flags = 0;
  std::wstring server;
};
ProxySettings ReadProxySettings();

// Polls `cond` every 50 ms until it holds or `ms` pass.
bool WaitUntil(const std::function<bool()>& cond, int ms);

// Files in the temporary subfolder of the proxy-mode configurations.
std::vector<std::filesystem::path> TempConfigFiles();

// True when the process with this id has ended (or never existed).
bool ProcessEnded(DWORD pid);

// The pid in a "call pid=N ..." record line.
DWORD PidOf(const std::string& recordLine);

}  // namespace proxytest
