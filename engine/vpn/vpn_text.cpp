#include "engine/vpn/vpn_text.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "engine/config/ports.h"
#include "engine/config/statistics_address.h"

namespace morvane::vpn {

namespace {

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

size_t SkipSpaces(const std::string& s, size_t i, size_t end) {
  while (i < end && IsJsonSpace(s[i])) ++i;
  return i;
}

// The string value of the first `"key" : "..."` in s[begin, end) that is
// followed by a non-empty string; empty when there is none.
std::string FindStringMember(const std::string& s, size_t begin, size_t end, const std::string& key) {
  const std::string quoted = "\"" + key + "\"";
  for (size_t at = s.find(quoted, begin); at != std::string::npos && at < end;
       at = s.find(quoted, at + 1)) {
    size_t i = SkipSpaces(s, at + quoted.size(), end);
    if (i >= end || s[i] != ':') continue;
    i = SkipSpaces(s, i + 1, end);
    if (i >= end || s[i] != '"') continue;
    size_t close = s.find('"', i + 1);
    if (close == std::string::npos || close >= end || close == i + 1) continue;
    return s.substr(i + 1, close - i - 1);
  }
  return {};
}

// The digits of the first `"key" : N` (or `"key" : "N"`) in s[begin, end).
bool FindNumberMember(const std::string& s, size_t begin, size_t end, const std::string& key,
                      std::string* digits) {
  const std::string quoted = "\"" + key + "\"";
  for (size_t at = s.find(quoted, begin); at != std::string::npos && at < end;
       at = s.find(quoted, at + 1)) {
    size_t i = SkipSpaces(s, at + quoted.size(), end);
    if (i >= end || s[i] != ':') continue;
    i = SkipSpaces(s, i + 1, end);
    bool inQuotes = i < end && s[i] == '"';
    if (inQuotes) ++i;
    size_t first = i;
    while (i < end && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == first) continue;
    if (inQuotes && (i >= end || s[i] != '"')) continue;
    *digits = s.substr(first, i - first);
    return true;
  }
  return false;
}

int64_t DigitsToInt64(const std::string& digits) {
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return 0;  // does not fit: counted as nothing
    v = v * 10 + d;
  }
  return v;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string XrayRunArguments(const std::string& configPath) {
  return "-config " + Quoted(configPath);
}

std::string XrayTestArguments(const std::string& configPath) {
  return "run -test -config " + Quoted(configPath);
}

std::string Tun2SocksArguments(uint16_t socksPort) {
  return "-device tun://Morvane -proxy socks5://127.0.0.1:" + std::to_string(socksPort) +
         " -loglevel warn";
}

std::string StatsQueryArguments(const std::string& apiAddress) {
  return "api statsquery -server=" + apiAddress;
}

std::string VpnStatisticsAddress(const std::string& runningConfig) {
  return DetectApiAddressInText(runningConfig).value_or("");
}

namespace {

// `word` (lower case) at `at` in any case.
bool WordAt(std::string_view s, size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char c = s[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// The port of the address or port that stands at `at`: digits, or a host
// and ":" and digits, up to a blank, ">" or the end.
uint16_t PortOfToken(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && s[end] != ' ' && s[end] != '>' && s[end] != '\t' && s[end] != '\r' && s[end] != '\n')
    ++end;
  std::string_view token = s.substr(at, end - at);
  const size_t colon = token.rfind(':');
  if (colon != std::string_view::npos) token = token.substr(colon + 1);
  uint16_t port = 0;
  return ParsePort(std::string(token), &port) ? port : 0;
}

}  // namespace

uint16_t XrayListenFailurePort(std::string_view line) {
  static constexpr std::string_view kFailed = "failed to listen";
  for (size_t at = 0; at + kFailed.size() <= line.size(); ++at) {
    if (!WordAt(line, at, kFailed)) continue;
    size_t i = at + kFailed.size();
    if (WordAt(line, i, " tcp") || WordAt(line, i, " udp")) i += 4;
    if (!WordAt(line, i, " on ")) continue;
    i += 4;
    if (WordAt(line, i, "address: ")) i += 9;
    const uint16_t port = PortOfToken(line, i);
    if (port != 0) return port;
  }
  return 0;
}

void XrayListenFailureScan::Feed(std::string_view chunk) {
  for (char c : chunk) {
    if (c == '\n') {
      Line();
      continue;
    }
    partial_ += c;
    if (partial_.size() >= 8192) Line();
  }
}

void XrayListenFailureScan::End() {
  if (!partial_.empty()) Line();
}

void XrayListenFailureScan::Line() {
  if (port_ == 0) port_ = XrayListenFailurePort(partial_);
  partial_.clear();
}

TrafficTotals ParseVpnStatsOutput(const std::string& output) {
  TrafficTotals t;
  if (output.size() < 6) return t;
  size_t key = output.find("\"stat\"");
  if (key == std::string::npos) return t;
  size_t bracket = output.find('[', key + 6);
  if (bracket == std::string::npos) return t;
  size_t pos = bracket + 1;
  for (;;) {
    size_t open = output.find('{', pos);
    if (open == std::string::npos) break;
    size_t close = output.find('}', open + 1);
    if (close == std::string::npos) break;
    std::string name = FindStringMember(output, open, close + 1, "name");
    std::string digits;
    int64_t value = FindNumberMember(output, open, close + 1, "value", &digits)
                        ? DigitsToInt64(digits)
                        : 0;
    if (name.find("outbound>>>proxy>>>traffic>>>uplink") != std::string::npos)
      t.uplink += value;
    else if (name.find("outbound>>>proxy>>>traffic>>>downlink") != std::string::npos)
      t.downlink += value;
    pos = close + 1;
  }
  return t;
}

bool Tun2SocksChunkText(const std::string& chunk, std::string* text) {
  if (chunk.find("\"level\":\"info\"") != std::string::npos ||
      chunk.find("\"level\":\"debug\"") != std::string::npos)
    return false;
  size_t end = chunk.size();
  while (end > 0 && (chunk[end - 1] == '\n' || chunk[end - 1] == '\r')) --end;
  if (end == 0) return false;
  *text = chunk.substr(0, end);
  return true;
}

bool SplitProbeUrl(const std::string& url, ProbeTarget* out) {
  ProbeTarget t;
  std::string rest;
  if (url.compare(0, 8, "https://") == 0) {
    rest = url.substr(8);
  } else if (url.compare(0, 7, "http://") == 0) {
    rest = url.substr(7);
    t.secure = false;
  } else {
    rest = url;
  }
  size_t slash = rest.find('/');
  t.host = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (t.host.empty()) return false;
  t.port = t.secure ? 443 : 80;
  size_t colon = t.host.find(':');
  if (colon != std::string::npos) {
    try {
      t.port = static_cast<uint16_t>(std::stoi(t.host.substr(colon + 1)));
    } catch (const std::exception&) {
      return false;
    }
    t.host.resize(colon);
    if (t.host.empty()) return false;
  }
  *out = t;
  return true;
}

bool LooksLikeJsonConfig(const std::string& config) {
  size_t i = config.find_first_not_of(" \t\r\n");
  return i != std::string::npos && (config[i] == '{' || config[i] == '[');
}

int ProbeMilliseconds(int64_t elapsedUs) {
  int64_t ms = elapsedUs / 1000;
  if (ms < 1) return 1;
  if (ms > INT_MAX) return INT_MAX;
  return static_cast<int>(ms);
}

}  // namespace morvane::vpn
