#include "engine/config/ports.h"

#include <string_view>

#include "engine/config/text_scan.h"
#include "engine/log/tunnel_log.h"

namespace morvane {
namespace {

using scan::npos;

constexpr const char kEmDash[] = "\xE2\x80\x94";

// `"key": "<one of names>"` at p: the end, or npos.
size_t MatchQuotedName(std::string_view s, size_t p, std::string_view key,
                       std::initializer_list<std::string_view> names) {
  size_t v = scan::MatchKeyColon(s, p, key);
  if (v == npos || v >= s.size() || s[v] != '"') return npos;
  for (std::string_view n : names) {
    size_t after = v + 1 + n.size();
    if (scan::StartsAt(s, v + 1, n) && after < s.size() && s[after] == '"') return after + 1;
  }
  return npos;
}

// An anchor, then the first "port": N whose key starts within `window`
// bytes after it (npos: anywhere after it).
template <class Anchor>
bool AnchorThenPort(std::string_view s, std::string_view lit, size_t window, Anchor anchorEnd,
                    std::string* digits) {
  for (size_t p = scan::Find(s, lit); p != npos; p = scan::Find(s, lit, p + 1)) {
    size_t e = anchorEnd(p);
    if (e == npos) continue;
    size_t key = 0, b = 0, d = 0;
    size_t last = window == npos ? npos : e + window;
    if (scan::FindPortMember(s, e, last, &key, &b, &d)) {
      *digits = std::string(s.substr(b, d - b));
      return true;
    }
    // Without a window every later anchor sees a subset of what this one saw.
    if (window == npos) return false;
  }
  return false;
}

bool PortThenSocksProtocol(std::string_view s, std::string* digits) {
  for (size_t p = scan::Find(s, "\"port\""); p != npos; p = scan::Find(s, "\"port\"", p + 1)) {
    size_t b = 0, d = 0;
    if (!scan::MatchPortMember(s, p, &b, &d)) continue;
    const size_t last = d + 300;
    for (size_t q = scan::FindBounded(s, "\"protocol\"", d, last); q != npos;
         q = scan::FindBounded(s, "\"protocol\"", q + 1, last)) {
      if (MatchQuotedName(s, q, "\"protocol\"", {"socks"}) != npos) {
        *digits = std::string(s.substr(b, d - b));
        return true;
      }
    }
  }
  return false;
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

bool ParsePortLenient(const std::string& digits, uint16_t* out) {
  if (!out || digits.empty()) return false;
  for (char c : digits) {
    if (!scan::IsDigit(c)) return false;
  }
  unsigned long v = scan::DigitsValue(digits, 65535);
  if (v < 1 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool FindSocksPatternPort(const std::string& config, SocksPattern pattern, std::string* digits) {
  const std::string_view s(config);
  switch (pattern) {
    case SocksPattern::kTaggedInbound:
      return AnchorThenPort(
          s, "\"tag\"", npos,
          [&](size_t p) { return MatchQuotedName(s, p, "\"tag\"", {"in_proxy", "socks-in", "socks"}); },
          digits);
    case SocksPattern::kProtocolBeforePort:
      return AnchorThenPort(
          s, "\"protocol\"", 500,
          [&](size_t p) { return MatchQuotedName(s, p, "\"protocol\"", {"socks"}); }, digits);
    case SocksPattern::kPortBeforeProtocol:
      return PortThenSocksProtocol(s, digits);
    case SocksPattern::kProxyTaggedInbound:
      return AnchorThenPort(
          s, "\"tag\"", npos, [&](size_t p) { return MatchQuotedName(s, p, "\"tag\"", {"in_proxy"}); },
          digits);
    case SocksPattern::kProxyProtocol:
      return AnchorThenPort(
          s, "\"protocol\"", npos,
          [&](size_t p) { return MatchQuotedName(s, p, "\"protocol\"", {"socks"}); }, digits);
    case SocksPattern::kProxyInbounds:
      return AnchorThenPort(
          s, "\"inbounds\"", npos, [&](size_t p) { return p + 10; }, digits);
  }
  return false;
}

uint16_t FindSocksInboundPort(const std::string& config) {
  for (SocksPattern p : {SocksPattern::kTaggedInbound, SocksPattern::kProtocolBeforePort,
                         SocksPattern::kPortBeforeProtocol}) {
    std::string digits;
    uint16_t port = 0;
    if (FindSocksPatternPort(config, p, &digits) && ParsePort(digits, &port)) return port;
  }
  return kDefaultSocksPort;
}

SocksPortDetection DetectVpnSocksPort(const std::string& config) {
  SocksPortDetection r;
  const SocksPattern order[] = {SocksPattern::kTaggedInbound, SocksPattern::kProtocolBeforePort,
                                SocksPattern::kPortBeforeProtocol};
  for (int i = 0; i < 3; ++i) {
    std::string digits;
    if (!FindSocksPatternPort(config, order[i], &digits)) continue;
    r.pattern = i + 1;
    uint16_t port = 0;
    r.port = ParsePort(digits, &port) ? port : kDefaultSocksPort;
    return r;
  }
  return r;
}

namespace {
uint16_t FirstMatchLenient(const std::string& config, std::initializer_list<SocksPattern> order) {
  for (SocksPattern p : order) {
    std::string digits;
    if (!FindSocksPatternPort(config, p, &digits)) continue;
    uint16_t port = 0;
    return ParsePortLenient(digits, &port) ? port : kDefaultSocksPort;
  }
  return kDefaultSocksPort;
}
}  // namespace

uint16_t ExtractSocksPortLenient(const std::string& config) {
  return FirstMatchLenient(config, {SocksPattern::kTaggedInbound, SocksPattern::kProtocolBeforePort,
                                    SocksPattern::kPortBeforeProtocol});
}

uint16_t FindProxySocksPort(const std::string& config) {
  return FirstMatchLenient(config, {SocksPattern::kProxyTaggedInbound, SocksPattern::kProxyProtocol,
                                    SocksPattern::kProxyInbounds});
}

PortProbe LoopbackPortProbe() { return PortProbe{IsLoopbackPortFree, FindFreeLoopbackPort}; }

ConfigLogSink TunnelLogSink() {
  return [](const std::string& line) { TunnelLog::Write(line); };
}

namespace {

// The first `prefix` + digits of `port` not followed by another digit.
size_t FindPortText(const std::string& text, const std::string& prefix, uint16_t port) {
  const std::string needle = prefix + std::to_string(port);
  for (size_t p = scan::Find(text, needle); p != npos; p = scan::Find(text, needle, p + 1)) {
    size_t after = p + needle.size();
    if (after >= text.size() || !scan::IsDigit(text[after])) return p;
  }
  return npos;
}

// The API inbound: "tag": "api", then "port": N within 400 bytes.
bool FindApiPortDigits(std::string_view s, size_t* begin, size_t* end) {
  for (size_t p = scan::Find(s, "\"tag\""); p != npos; p = scan::Find(s, "\"tag\"", p + 1)) {
    size_t e = MatchQuotedName(s, p, "\"tag\"", {"api"});
    if (e == npos) continue;
    size_t key = 0;
    if (scan::FindPortMember(s, e, e + 400, &key, begin, end)) return true;
  }
  return false;
}

}  // namespace

PortRemapResult RemapBusyPorts(std::string config) {
  return RemapBusyPorts(std::move(config), LoopbackPortProbe(), TunnelLogSink());
}

PortRemapResult RemapBusyPorts(std::string config, const PortProbe& probe, const ConfigLogSink& log) {
  PortRemapResult r;
  const uint16_t s = FindSocksInboundPort(config);
  if (!probe.isFree(s)) {
    const uint16_t n = probe.findFree();
    if (n == 0) {
      log("ERROR: SOCKS port " + std::to_string(s) + " is in use and no free loopback port was found");
      r.config = std::move(config);
      return r;
    }
    std::string prefix = "\"port\": ";
    size_t at = FindPortText(config, prefix, s);
    if (at == npos) {
      prefix = "\"port\":";
      at = FindPortText(config, prefix, s);
    }
    if (at != npos) {
      config.replace(at, prefix.size() + std::to_string(s).size(), prefix + std::to_string(n));
      log("WARNING: SOCKS port " + std::to_string(s) + " busy (another app?) " + kEmDash +
          " remapped to " + std::to_string(n));
    } else {
      log("WARNING: SOCKS port " + std::to_string(s) + " busy (another app?) " + kEmDash +
          " no port member to remap");
    }
  }

  size_t b = 0, e = 0;
  if (FindApiPortDigits(config, &b, &e)) {
    uint16_t a = 0;
    if (ParsePort(config.substr(b, e - b), &a) && !probe.isFree(a)) {
      const uint16_t m = probe.findFree();
      if (m != 0) {
        config.replace(b, e - b, std::to_string(m));
        log("WARNING: API port " + std::to_string(a) + " busy " + kEmDash + " remapped to " +
            std::to_string(m));
        r.apiPort = m;
      }
    }
  }
  r.config = std::move(config);
  return r;
}

}  // namespace morvane
