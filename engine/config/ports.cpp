#include "engine/config/ports.h"

#include <string_view>
#include <vector>

#include "engine/config/comments.h"
#include "engine/config/inbounds.h"
#include "engine/config/text_scan.h"

namespace morvane {
namespace {

using config::Inbound;

constexpr const char kEmDash[] = "\xE2\x80\x94";

bool IsSocksTag(std::string_view tag) { return tag == "in_proxy" || tag == "socks-in" || tag == "socks"; }

// What one search found: the object, its port digits and which search it was.
struct SocksMatch {
  bool found = false;
  int pattern = 0;  // 1 tagged, 2 protocol before port, 3 port before protocol
  size_t portBegin = 0, portEnd = 0;
  std::string_view digits;
};

enum class Search { kTagged, kSocksProtocol, kProxyTagged, kProxyFirstPort };

// The first inbound that the search matches and whose port is a bare number.
SocksMatch Run(std::string_view s, Search search) {
  SocksMatch r;
  config::ForEachInbound(s, [&](const Inbound& in) {
    if (!in.PortIsDigits(s)) return false;
    switch (search) {
      case Search::kTagged:
        if (!IsSocksTag(in.tag)) return false;
        r.pattern = 1;
        break;
      case Search::kSocksProtocol:
        if (in.protocol != "socks") return false;
        r.pattern = in.portKey > in.protocolKey ? 2 : 3;
        break;
      case Search::kProxyTagged:
        if (in.tag != "in_proxy") return false;
        r.pattern = 1;
        break;
      case Search::kProxyFirstPort:
        r.pattern = 3;
        break;
    }
    r.found = true;
    r.portBegin = in.portBegin;
    r.portEnd = in.portEnd;
    r.digits = in.PortText(s);
    return true;
  });
  return r;
}

bool ValidPort(std::string_view digits, uint16_t* port) { return ParsePort(std::string(digits), port); }

// The first search (in order) that matches decides; 10807 when its port
// breaks the port rule or nothing matches.
uint16_t FirstMatch(std::string_view s, std::initializer_list<Search> order, int* pattern = nullptr) {
  for (Search search : order) {
    SocksMatch m = Run(s, search);
    if (!m.found) continue;
    if (pattern) *pattern = m.pattern;
    uint16_t port = 0;
    return ValidPort(m.digits, &port) ? port : kDefaultSocksPort;
  }
  return kDefaultSocksPort;
}

// The SOCKS inbound of VPN mode: the first search whose match holds a
// valid port; its digits' place in the text.
SocksMatch FindSocksInbound(std::string_view s, uint16_t* port) {
  for (Search search : {Search::kTagged, Search::kSocksProtocol}) {
    SocksMatch m;
    config::ForEachInbound(s, [&](const Inbound& in) {
      uint16_t p = 0;
      if (!in.PortIsDigits(s) || !ValidPort(in.PortText(s), &p)) return false;
      bool match = search == Search::kTagged ? IsSocksTag(in.tag) : in.protocol == "socks";
      if (!match) return false;
      m.found = true;
      m.portBegin = in.portBegin;
      m.portEnd = in.portEnd;
      *port = p;
      return true;
    });
    if (m.found) return m;
  }
  *port = kDefaultSocksPort;
  return SocksMatch{};
}

}  // namespace

bool ParsePort(const std::string& text, uint16_t* out) {
  if (!out || text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (!scan::IsDigit(c)) return false;
  }
  unsigned long v = scan::DigitsValue(text, 65535);
  if (v < 1 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

uint16_t FindSocksInboundPort(const std::string& config) {
  uint16_t port = kDefaultSocksPort;
  FindSocksInbound(config, &port);
  return port;
}

SocksPortDetection DetectVpnSocksPort(const std::string& config) {
  SocksPortDetection r;
  r.port = FirstMatch(config, {Search::kTagged, Search::kSocksProtocol}, &r.pattern);
  return r;
}

uint16_t ExtractSocksPort(const std::string& config) {
  // The plugin holds the text as it sent it, comments and all.
  return FirstMatch(StripXrayComments(config), {Search::kTagged, Search::kSocksProtocol});
}

uint16_t FindProxySocksPort(const std::string& config) {
  return FirstMatch(config, {Search::kProxyTagged, Search::kSocksProtocol, Search::kProxyFirstPort});
}

uint16_t FindFreeUnnamedPort(const PortProbe& probe, const std::vector<config::PortRange>& named) {
  for (int tries = 0; tries < 17; ++tries) {
    const uint16_t port = probe.findFree();
    if (port == 0) return 0;
    if (!config::RangesName(named, port)) return port;
  }
  return 0;
}

PortRemapResult RemapBusyPorts(std::string config, const PortProbe& probe, const ConfigLogSink& log) {
  PortRemapResult r;
  uint16_t s = kDefaultSocksPort;
  SocksMatch socks = FindSocksInbound(config, &s);
  if (!probe.isFree(s)) {
    // Never onto a port the configuration names: Xray binds those too.
    const uint16_t n = FindFreeUnnamedPort(probe, config::NamedListeningPorts(config));
    if (n == 0) {
      log("ERROR: SOCKS port " + std::to_string(s) + " is in use and no free loopback port was found");
      r.config = std::move(config);
      return r;
    }
    if (socks.found) {
      config.replace(socks.portBegin, socks.portEnd - socks.portBegin, std::to_string(n));
      log("WARNING: SOCKS port " + std::to_string(s) + " busy (another app?) " + kEmDash +
          " remapped to " + std::to_string(n));
    } else {
      log("WARNING: SOCKS port " + std::to_string(s) + " busy (another app?) " + kEmDash +
          " no port member to remap");
    }
  }

  // The API's port where Xray serves it: the port of its own listen
  // address, or that of the inbound routing takes to it.
  const config::ServedApi served = config::FindServedApi(config);
  size_t b = 0, e = 0;
  bool api = false;
  if (served.atListen) {
    size_t lb = 0, le = 0;
    if (config::ListenPortDigits(served.listen, &lb, &le)) {
      const size_t base = static_cast<size_t>(served.listen.data() - config.data());
      b = base + lb;
      e = base + le;
      api = true;
    }
  } else if (served.viaInbound && served.inbound.PortIsDigits(config)) {
    b = served.inbound.portBegin;
    e = served.inbound.portEnd;
    api = true;
  }
  uint16_t a = 0;
  if (api && ParsePort(config.substr(b, e - b), &a) && !probe.isFree(a)) {
    const uint16_t m = FindFreeUnnamedPort(probe, config::NamedListeningPorts(config));
    if (m != 0) {
      config.replace(b, e - b, std::to_string(m));
      log("WARNING: API port " + std::to_string(a) + " busy " + kEmDash + " remapped to " + std::to_string(m));
      r.apiPort = m;
    }
  }
  r.config = std::move(config);
  return r;
}

}  // namespace morvane
