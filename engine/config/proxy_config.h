// Proxy-mode preparation of the temporary Xray configuration file: busy (or,
// for a delay test, all) listening ports moved to free loopback ports,
// traffic statistics switched on, and an API object added when missing.
//
// Callers: ProxyService::PrepareConfigFile calls PrepareProxyConfigFile and,
// with its update flag, stores the returned address in api_address_;
// ProxyService::DetectApiAddress calls DetectApiAddressInFile;
// ProxyService::Start and TestConfigDelay call IsBalancedJson.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/config/ports.h"

namespace morvane {

// The steps of the preparation, on the text alone.
//
// Ports: every listening port that another program holds where Xray binds
// it (the "port" members of the inbound objects, tested at their listen
// address as VPN mode tests them, and the "host:port" listen of the "api"
// and "metrics" objects, any address) is moved to a fresh free port that
// the text names nowhere else and no other moved port got. With `force`,
// every listening port is moved; the ports of outbound servers stay. True
// when the text changed. One pass over the text whatever the number of ports.
bool RemapProxyPorts(std::string& text, bool force, const PortProbe& probe);
// "stats": {} first in the top-level object, when the text has no "stats".
bool InsertProxyStatsMember(std::string& text);
// The policy member first in the top-level object, when the text has no "policy".
bool InsertProxyPolicyMember(std::string& text);
// True when the text holds an "api" member already.
bool HasProxyApiMember(const std::string& text);
// The tag of an added API object: "api", or when an inbound or outbound
// carries that already, the first of "api-2", "api-3", ... that none
// carries (an API must not share its tag with another handler).
std::string ProxyApiTag(const std::string& text);
// Proxy mode's default API port (10085, DefaultApiPorts), or a fresh free
// port when forced or when the default is taken, or when an inbound of
// `text` names it (a fresh port no inbound names).
uint16_t ChooseProxyApiPort(bool force, const PortProbe& probe, const std::string& text);
// The API object (tagged ProxyApiTag) listening on 127.0.0.1:port, after
// the log object or first in the top-level object. False when the text has no "{".
bool InsertProxyApiBlock(std::string& text, uint16_t apiPort);

struct ProxyConfigPrep {
  std::string text;
  uint16_t apiPort = 0;  // the port of an inserted API object; 0 when none was inserted
};
// All steps in order, without a file.
ProxyConfigPrep PrepareProxyConfigText(const std::string& text, bool force, const PortProbe& probe);

// The file form: reads the file, runs the steps and writes the text back
// after the port step, the statistics/policy step and the API step when
// they changed it; stops at the first write that fails. Returns
// "127.0.0.1:<port>" when an API object was inserted and written, else
// nothing. A missing or unreadable file is left alone.
std::optional<std::string> PrepareProxyConfigFile(const std::filesystem::path& path, bool force);
std::optional<std::string> PrepareProxyConfigFile(const std::filesystem::path& path, bool force,
                                                  const PortProbe& probe);

// DetectApiAddressInText (statistics_address.h) of the file's text.
std::optional<std::string> DetectApiAddressInFile(const std::filesystem::path& path);

// Braces and brackets balance outside strings and no string is left open.
bool IsBalancedJson(const std::string& text);

}  // namespace morvane
