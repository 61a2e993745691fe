// Fuzz target over every rewriting and port-search entry point of the
// configuration text code, built natively (see tests/fuzz/run.sh).
//
// For any input: no crash, no sanitizer report. For an input that is valid
// JSON: every rewrite gives valid JSON, and the top-level "outbounds" stay
// byte for byte, with every port free, every port busy, and every other
// port busy (the "is this port busy" seam of PortProbe).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/config/config_meta.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/config/vpn_config.h"
#include "tests/fuzz/json_parse.h"

namespace {

using morvane::fuzz::ParseJson;
using morvane::fuzz::ParsedJson;
using morvane::fuzz::TopValues;

enum class Busy { kNone, kAll, kEven };

struct Ports {
  Busy busy;
  uint16_t next = 20001;
  morvane::PortProbe probe() {
    return morvane::PortProbe{[this](uint16_t p) {
                                switch (busy) {
                                  case Busy::kNone: return true;
                                  case Busy::kAll: return false;
                                  case Busy::kEven: return p % 2 != 0;
                                }
                                return true;
                              },
                              [this]() -> uint16_t { return next == 0 ? 0 : next++; }};
  }
};

[[noreturn]] void Fail(const char* what, const std::string& in, const std::string& out) {
  // std::cerr is silenced below: straight to the error stream.
  std::fprintf(stderr, "config_fuzz: %s\n--- in (%zu bytes) ---\n%s\n--- out (%zu bytes) ---\n%s\n", what,
               in.size(), in.c_str(), out.size(), out.c_str());
  std::abort();
}

// `out` must be valid JSON with the same top-level outbounds as `in`.
void Keep(const char* step, const std::string& in, const ParsedJson& pin, const std::string& out) {
  ParsedJson pout = ParseJson(out);
  if (!pout.ok) Fail(step, in, out);
  if (!pin.objectRoot) return;
  auto a = TopValues(pin, "outbounds");
  auto b = TopValues(pout, "outbounds");
  if (a != b) Fail(step, in, out);
}

void Searches(const std::string& text) {
  volatile uint32_t sink = 0;
  sink = sink + morvane::FindSocksInboundPort(text) + morvane::DetectVpnSocksPort(text).port +
         morvane::ExtractSocksPort(text) + morvane::FindProxySocksPort(text) +
         static_cast<uint32_t>(morvane::ExtractOsDnsServers(text).size()) + morvane::IsBalancedJson(text) +
         static_cast<uint32_t>(morvane::DetectApiAddressInText(text).value_or("").size()) +
         static_cast<uint32_t>(morvane::ExtractServerAddress(text).size());
  (void)sink;
}

void OneInput(const std::string& in) {
  const ParsedJson pin = ParseJson(in);
  const morvane::ConfigLogSink quiet = [](const std::string&) {};
  Searches(in);

  // VPN mode: meta members, rewriting, busy-port remapping.
  std::string text = in;
  morvane::ConfigMeta meta = morvane::ParseConfigMeta(text);
  if (pin.ok) Keep("ParseConfigMeta", in, pin, text);
  const ParsedJson pmeta = ParseJson(text);
  if (meta.panelHost.empty()) meta.panelHost = "panel.example";
  meta.directDomains.push_back("1.2.3.4");
  meta.blockedApps.push_back("C:\\Apps\\tool.exe");
  morvane::VpnXrayRewrite vpn = morvane::RewriteVpnXrayConfig(text, meta, quiet);
  if (pin.ok) Keep("RewriteVpnXrayConfig", text, pmeta, vpn.config);
  Searches(vpn.config);
  for (Busy b : {Busy::kNone, Busy::kAll, Busy::kEven}) {
    Ports ports{b};
    morvane::PortRemapResult r = morvane::RemapBusyPorts(vpn.config, ports.probe(), quiet);
    if (pin.ok) Keep("RemapBusyPorts", text, pmeta, r.config);
    Ports none{b, 0};
    r = morvane::RemapBusyPorts(vpn.config, none.probe(), quiet);
    if (pin.ok) Keep("RemapBusyPorts without a free port", text, pmeta, r.config);
  }

  // The routing rules on their own, on the text as given.
  std::string routed = in;
  morvane::InjectRoutingRules(routed, "203.0.113.7", {"panel.example"}, {"game.exe"});
  if (pin.ok) Keep("InjectRoutingRules", in, pin, routed);

  // Proxy mode: busy-port and forced preparation.
  for (bool force : {false, true}) {
    for (Busy b : {Busy::kNone, Busy::kAll, Busy::kEven}) {
      Ports ports{b};
      morvane::ProxyConfigPrep p = morvane::PrepareProxyConfigText(in, force, ports.probe());
      if (pin.ok) Keep(force ? "PrepareProxyConfigText forced" : "PrepareProxyConfigText", in, pin, p.text);
      Searches(p.text);
    }
  }

  // Erasing a member at the first quote: no crash whatever stands there.
  std::string erased = in;
  size_t q = erased.find('"');
  if (q != std::string::npos) morvane::EraseJsonMember(erased, q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::ostringstream* quiet = [] {
    auto* s = new std::ostringstream;
    std::cerr.rdbuf(s->rdbuf());  // the diagnostics of ExtractServerAddress
    return s;
  }();
  quiet->str("");
  OneInput(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
