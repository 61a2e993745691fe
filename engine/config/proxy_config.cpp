#include "engine/config/proxy_config.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/config/api_address.h"
#include "engine/config/api_ports.h"
#include "engine/config/inbounds.h"
#include "engine/config/statistics_address.h"
#include "engine/config/text_scan.h"

namespace morvane {
namespace {

using scan::npos;

constexpr const char kStatsMember[] = "\n  \"stats\": {},";
constexpr const char kPolicyMember[] =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";
static_assert(sizeof(kPolicyMember) - 1 == 182, "policy member text");

// Only the statistics service: the handler and logger services would let
// any local process reconfigure the user's Xray through this port.
std::string ApiObject(const std::string& tag, uint16_t port) {
  return "\n  \"api\": {\n    \"tag\": \"" + tag + "\",\n    \"listen\": \"127.0.0.1:" + std::to_string(port) +
         "\",\n    \"services\": [\"StatsService\"]\n  }";
}

// The listening ports of this Xray: the first "port" member of each object
// of the top-level "inbounds" array, and the port of a "host:port" listen
// of the top-level "api" and "metrics" objects (any address Xray listens
// on: "127.0.0.1:N", "localhost:N", "[::1]:N", "0.0.0.0:N"). In text order
// within each kind, inbounds first, each with where it listens. Outbounds
// are never looked at.
struct PortSpan {
  size_t begin, end;
  std::optional<ApiEndpoint> at;  // where Xray binds it; nothing: no single port to test
  bool digits;                    // a run of 1 to 5 digits, valued 1..65535
};
std::vector<PortSpan> ListeningPorts(std::string_view s) {
  std::vector<PortSpan> spans;
  config::ForEachInbound(s, [&](const config::Inbound& in) {
    if (!in.PortIsDigits(s)) return false;
    uint16_t port = 0;
    const bool valid = ParsePort(std::string(in.PortText(s)), &port);
    spans.push_back({in.portBegin, in.portEnd, InboundListenAt(s, in), valid});
    return false;
  });
  for (std::string_view name : {"api", "metrics"}) {
    scan::Member obj;
    if (!scan::FindTopLevelMember(s, name, &obj) || s[obj.value] != '{') continue;
    scan::Member listen;
    std::string_view inner;
    size_t b = 0, e = 0;
    if (!scan::FindDirectMember(s, obj.value, "listen", &listen) ||
        !scan::StringInner(s, listen.value, listen.valueEnd, &inner) || !config::ListenPortDigits(inner, &b, &e)) {
      continue;
    }
    const size_t base = listen.value + 1;
    spans.push_back({base + b, base + e, ParseApiEndpoint(inner), true});
  }
  return spans;
}

// The whole file, with room behind it for the members the preparation adds.
bool ReadWholeFile(const std::filesystem::path& path, std::string* out) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0) return false;
  out->clear();
  out->reserve(static_cast<size_t>(size) + 1024);
  out->resize(static_cast<size_t>(size));
  in.read(&(*out)[0], size);
  out->resize(static_cast<size_t>(in.gcount()));
  return !in.bad();
}

bool WriteWholeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return out.good();
}

// The position where an inserted API member goes and whether it follows
// the log object there (and so takes a leading comma): after the top-level
// "log" object and the blanks behind it, else first in the top-level object.
bool ApiInsertionPoint(std::string_view s, size_t* at, bool* afterLog) {
  scan::Member log;
  if (scan::FindTopLevelMember(s, "log", &log) && s[log.value] == '{') {
    *at = scan::SkipBlank(s, log.valueEnd);
    *afterLog = true;
    return true;
  }
  size_t open = scan::TopLevelObject(s);
  if (open == npos) return false;
  *at = open + 1;
  *afterLog = false;
  return true;
}

// `member` (which ends with a comma) first in the top-level object; the
// comma goes when the object has no member to follow it.
bool InsertFirstMember(std::string& text, const std::string& member) {
  size_t open = scan::TopLevelObject(text);
  if (open == npos) return false;
  if (scan::IsEmptyContainer(text, open)) {
    text.insert(open + 1, member.substr(0, member.size() - 1));
  } else {
    text.insert(open + 1, member);
  }
  return true;
}

}  // namespace

bool RemapProxyPorts(std::string& text, bool force, const PortProbe& probe) {
  // Decided in text order against the text as read, then applied in one
  // pass that copies the text once.
  std::vector<PortMove> todo;
  // A new port is one that no inbound and no API listen of the text names,
  // and that no other moved port got: Xray binds them all.
  FreshPorts fresh(probe, config::NamedListeningPorts(text));
  const std::string_view s(text);
  for (const PortSpan& p : ListeningPorts(s)) {
    if (!p.digits) continue;
    // Busy: another program holds the port where Xray binds it (the rule
    // VPN mode moves its inbounds by).
    if (!force && !(p.at && PortHeldAt(probe, *p.at))) continue;
    const uint16_t n = fresh.Take();
    if (n == 0) continue;
    todo.push_back({p.begin, p.end, n});
  }
  if (todo.empty()) return false;
  text = ApplyPortMoves(text, std::move(todo));
  return true;
}

bool InsertProxyStatsMember(std::string& text) {
  scan::Member m;
  if (scan::Find(text, "\"stats\"") != npos || scan::FindTopLevelMemberNoCase(text, "stats", &m)) return false;
  return InsertFirstMember(text, kStatsMember);
}

bool InsertProxyPolicyMember(std::string& text) {
  scan::Member m;
  if (scan::Find(text, "\"policy\"") != npos || scan::FindTopLevelMemberNoCase(text, "policy", &m)) return false;
  return InsertFirstMember(text, kPolicyMember);
}

bool HasProxyApiMember(const std::string& text) {
  scan::Member api;
  return scan::FindTopLevelMemberNoCase(text, "api", &api);
}

std::string ProxyApiTag(const std::string& text) {
  const std::string_view s(text);
  std::unordered_set<std::string_view> tags;
  for (std::string_view list : {"inbounds", "outbounds"}) {
    scan::Member l;
    if (!scan::FindTopLevelMember(s, list, &l) || s[l.value] != '[') continue;
    scan::ForEachElement(s, l.value, [&](size_t b, size_t) {
      scan::Member m;
      std::string_view tag;
      if (s[b] == '{' && scan::FindDirectMember(s, b, "tag", &m) && scan::StringInner(s, m.value, m.valueEnd, &tag)) {
        tags.insert(tag);
      }
      return false;
    });
  }
  std::string tag = "api";
  for (int n = 2; tags.count(tag) != 0; ++n) tag = "api-" + std::to_string(n);
  return tag;
}

uint16_t ChooseProxyApiPort(bool force, const PortProbe& probe, const std::string& text) {
  // Never a port one of the inbounds names: Xray binds those too, and the
  // second bind fails.
  const std::vector<config::PortRange> named = config::NamedInboundPorts(text);
  uint16_t port = DefaultApiPorts().proxy;
  if (force || !probe.isFree(port) || config::RangesName(named, port)) {
    const uint16_t n = FindFreeUnnamedPort(probe, named);
    if (n != 0) port = n;
  }
  return port;
}

bool InsertProxyApiBlock(std::string& text, uint16_t apiPort) {
  const std::string tag = ProxyApiTag(text);
  size_t at = 0;
  bool afterLog = false;
  if (!ApiInsertionPoint(text, &at, &afterLog)) return false;
  if (afterLog) {
    text.insert(at, "," + ApiObject(tag, apiPort));
  } else if (scan::IsEmptyContainer(text, at - 1)) {
    text.insert(at, ApiObject(tag, apiPort));
  } else {
    text.insert(at, ApiObject(tag, apiPort) + ",");
  }
  return true;
}

ProxyConfigPrep PrepareProxyConfigText(const std::string& in, bool force, const PortProbe& probe) {
  ProxyConfigPrep r;
  // Room for the inserted members, so that a long text is copied once.
  std::string text;
  text.reserve(in.size() + 1024);
  text.append(in);
  RemapProxyPorts(text, force, probe);
  InsertProxyStatsMember(text);
  InsertProxyPolicyMember(text);
  if (!HasProxyApiMember(text)) {
    uint16_t port = ChooseProxyApiPort(force, probe, text);
    if (InsertProxyApiBlock(text, port)) r.apiPort = port;
  }
  r.text = std::move(text);
  return r;
}

std::optional<std::string> PrepareProxyConfigFile(const std::filesystem::path& path, bool force,
                                                  const PortProbe& probe) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::string text;
  if (!ReadWholeFile(path, &text)) return std::nullopt;

  if (RemapProxyPorts(text, force, probe) && !WriteWholeFile(path, text)) return std::nullopt;
  bool stats = InsertProxyStatsMember(text);
  bool policy = InsertProxyPolicyMember(text);
  if ((stats || policy) && !WriteWholeFile(path, text)) return std::nullopt;

  if (HasProxyApiMember(text)) return std::nullopt;
  uint16_t port = ChooseProxyApiPort(force, probe, text);
  if (!InsertProxyApiBlock(text, port)) return std::nullopt;
  if (!WriteWholeFile(path, text)) return std::nullopt;
  return "127.0.0.1:" + std::to_string(port);
}

std::optional<std::string> DetectApiAddressInFile(const std::filesystem::path& path) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return std::nullopt;
  return DetectApiAddressInText(text);
}

bool IsBalancedJson(const std::string& text) {
  long braces = 0, brackets = 0;
  bool inString = false, escape = false;
  for (char c : text) {
    if (escape) {
      escape = false;
      continue;
    }
    if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString) {
      if (c == '{') ++braces;
      if (c == '}') --braces;
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      if (braces < 0 || brackets < 0) return false;
    }
  }
  return braces == 0 && brackets == 0 && !inString;
}

}  // namespace morvane
