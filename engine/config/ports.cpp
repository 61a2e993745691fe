#include "engine/config/ports.h"

#include <algorithm>
#include <charconv>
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
  size_t open = 0;  // the inbound object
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
        if (in.Kind() != config::InboundKind::kSocks) return false;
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
      bool match = search == Search::kTagged ? IsSocksTag(in.tag) : in.Kind() == config::InboundKind::kSocks;
      if (!match) return false;
      m.found = true;
      m.open = in.open;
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

bool PortHeldAt(const PortProbe& probe, const ApiEndpoint& at) {
  return probe.isFreeAt ? !probe.isFreeAt(at) : !probe.isFree(at.port);
}

std::optional<ApiEndpoint> InboundListenAt(std::string_view s, const config::Inbound& in) {
  uint16_t port = 0;
  if (!in.PortIsDigits(s) || !ValidPort(in.PortText(s), &port)) return std::nullopt;
  if (in.listenEnd == in.listenBegin) return ParseApiHost("0.0.0.0", port);
  std::string_view host;
  if (!scan::StringInner(s, in.listenBegin, in.listenEnd, &host)) return std::nullopt;
  return ParseApiHost(host, port);
}

bool InboundPortHeld(std::string_view s, const config::Inbound& in, const PortProbe& probe, uint16_t* port) {
  const std::optional<ApiEndpoint> at = InboundListenAt(s, in);
  if (!at || !PortHeldAt(probe, *at)) return false;
  *port = at->port;
  return true;
}

FreshPorts::FreshPorts(const PortProbe& probe, const std::vector<config::PortRange>& named)
    : probe_(probe), used_(config::PortBitmap(named)) {}

uint16_t FreshPorts::Take() {
  for (int tries = 0; tries < 17 && !exhausted_; ++tries) {
    const uint16_t n = probe_.findFree();
    if (n == 0) return 0;
    if (!used_[n]) {
      used_[n] = true;
      return n;
    }
  }
  exhausted_ = true;
  return 0;
}

namespace {

// What a log line calls an inbound: its tag, else its protocol, when that
// is a plain word; else "inbound". No other text of the configuration goes
// into the log.
std::string InboundLabel(const Inbound& in) {
  auto plain = [](std::string_view w) {
    if (w.empty() || w.size() > 64) return false;
    for (char c : w) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || scan::IsDigit(c) || c == '-' ||
                      c == '_' || c == '.';
      if (!ok) return false;
    }
    return true;
  };
  if (plain(in.tag)) return std::string(in.tag);
  if (plain(in.protocol)) return std::string(in.protocol);
  return "inbound";
}

ApiEndpoint LoopbackAt(uint16_t port) {
  ApiEndpoint e;
  e.ip[0] = 127;
  e.ip[3] = 1;
  e.port = port;
  return e;
}

}  // namespace

PortRemapResult RemapBusyPorts(std::string config, const PortProbe& probe, const ConfigLogSink& log) {
  PortRemapResult r;
  // Every choice is made against the text as it came and against every
  // earlier choice, then all are applied at once.
  std::vector<PortMove> moves;
  FreshPorts fresh(probe, config::NamedListeningPorts(config));

  uint16_t s = kDefaultSocksPort;
  const SocksMatch socks = FindSocksInbound(config, &s);
  std::optional<ApiEndpoint> socksAt;
  if (socks.found) {
    config::ForEachInbound(config, [&](const Inbound& in) {
      if (in.open != socks.open) return false;
      socksAt = InboundListenAt(config, in);
      return true;
    });
  }
  if (PortHeldAt(probe, socksAt.value_or(LoopbackAt(s)))) {
    const uint16_t n = fresh.Take();
    if (n == 0) {
      log("ERROR: SOCKS port " + std::to_string(s) + " is in use and no free loopback port was found");
      r.config = std::move(config);
      return r;
    }
    if (socks.found) {
      moves.push_back({socks.portBegin, socks.portEnd, n});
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
  size_t apiOpen = scan::npos;
  size_t b = 0, e = 0;
  std::optional<ApiEndpoint> apiAt;
  if (served.atListen) {
    size_t lb = 0, le = 0;
    if (config::ListenPortDigits(served.listen, &lb, &le)) {
      const size_t base = static_cast<size_t>(served.listen.data() - config.data());
      b = base + lb;
      e = base + le;
      apiAt = ParseApiEndpoint(served.listen);
    }
  } else if (served.viaInbound && served.inbound.open != socks.open) {
    apiOpen = served.inbound.open;
    b = served.inbound.portBegin;
    e = served.inbound.portEnd;
    apiAt = InboundListenAt(config, served.inbound);
  }
  if (apiAt && PortHeldAt(probe, *apiAt)) {
    const uint16_t m = fresh.Take();
    if (m != 0) {
      moves.push_back({b, e, m});
      log("WARNING: API port " + std::to_string(apiAt->port) + " busy " + kEmDash + " remapped to " +
          std::to_string(m));
      r.apiPort = m;
    }
  }

  // Every other inbound that another program holds a port of: Xray stops
  // at the first listen that fails.
  config::ForEachInbound(config, [&](const Inbound& in) {
    uint16_t port = 0;
    if ((socks.found && in.open == socks.open) || in.open == apiOpen) return false;
    if (!InboundPortHeld(config, in, probe, &port)) return false;
    const uint16_t n = fresh.Take();
    const std::string label = InboundLabel(in);
    if (n == 0) {
      log("WARNING: " + label + " port " + std::to_string(port) + " busy " + kEmDash + " no free port found");
      return false;
    }
    moves.push_back({in.portBegin, in.portEnd, n});
    log("WARNING: " + label + " port " + std::to_string(port) + " busy " + kEmDash + " remapped to " +
        std::to_string(n));
    return false;
  });
  r.config = moves.empty() ? std::move(config) : ApplyPortMoves(config, std::move(moves));
  return r;
}

// The text with each move's digits replaced, in one copy.
std::string ApplyPortMoves(const std::string& text, std::vector<PortMove> moves) {
  std::sort(moves.begin(), moves.end(), [](const PortMove& x, const PortMove& y) { return x.begin < y.begin; });
  std::string out;
  out.reserve(text.size() + 5 * moves.size());
  size_t at = 0;
  char buf[8];
  for (const PortMove& m : moves) {
    out.append(text, at, m.begin - at);
    const std::to_chars_result w = std::to_chars(buf, buf + sizeof(buf), m.port);
    out.append(buf, static_cast<size_t>(w.ptr - buf));
    at = m.end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace morvane
