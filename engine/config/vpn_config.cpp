#include "engine/config/vpn_config.h"

#include <iostream>
#include <string_view>

#include "engine/config/text_scan.h"

namespace morvane {
namespace {

using scan::npos;

constexpr const char kListenLoopback[] = "\"listen\": \"127.0.0.1\"";
constexpr const char kStatsBlock[] = "\n\"stats\": {},";
constexpr const char kPolicyBlock[] =
    "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true } },";
constexpr const char kApiBlock[] = "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },";
constexpr const char kResolverArray[] = "[\"8.8.8.8\",\"1.1.1.1\"]";
constexpr const char kDnsBlock[] =
    "\n\"dns\":{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"},";
constexpr const char kApiInbound[] =
    "\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n"
    "      \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" }\n    },";
constexpr const char kApiRule[] =
    "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n"
    "    },\n";
constexpr const char kResolverAndCatchAllRules[] =
    "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n"
    "      \"outboundTag\": \"direct\"\n    },\n    {\n      \"type\": \"field\",\n"
    "      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    },\n";
constexpr const char kRoutingHead[] = "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n";
constexpr const char kRoutingTail[] = "  ]\n},";
constexpr const char kRulesHead[] = "\n  \"rules\": [\n";
constexpr const char kRulesTail[] = "  ],";

// \d{1,3}(\.\d{1,3}){3}, the whole text.
bool IsDottedIpv4(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    while (i < s.size() && i - start < 3 && scan::IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

std::string DirectRule(const char* key, const std::string& value) {
  return std::string("    {\n      \"type\": \"field\",\n      \"") + key + "\": [\"" + value +
         "\"],\n      \"outboundTag\": \"direct\"\n    },\n";
}

bool InsertAfterFirstBrace(std::string& text, const std::string& block) {
  size_t open = text.find('{');
  if (open == npos) return false;
  text.insert(open + 1, block);
  return true;
}

// The first "[" at or after `from`, its last position `from + window`.
size_t FindBracketWithin(std::string_view s, size_t from, size_t window) {
  return scan::FindBounded(s, "[", from, from + window);
}

// The "servers" key of the top-level "dns" object and the "dns" key: the
// one the configuration's own DNS settings live under. A "dns" that is a
// protocol, a tag or an outbound's setting is not it.
bool FindDnsServersKey(std::string_view s, size_t* dnsKey, size_t* serversKey) {
  size_t d = scan::FindTopLevelKey(s, "dns");
  if (d == npos) return false;
  size_t v = scan::MatchKeyColon(s, d, "\"dns\"");
  if (v == npos || v >= s.size() || s[v] != '{') return false;
  size_t k = scan::FindDirectMemberKey(s, v, "servers");
  if (k == npos) return false;
  *dnsKey = d;
  *serversKey = k;
  return true;
}

// From the "[" at b to its matching "]", both brackets kinds counted,
// strings skipped. npos when it never closes.
size_t MatchingListEnd(std::string_view s, size_t b) {
  int depth = 0;
  bool inString = false;
  for (size_t i = b; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return i;
    }
  }
  return npos;
}

// Room for every block the rewriting inserts, so that a long text is not
// moved to fresh memory once per insertion.
size_t InsertionRoom(const ConfigMeta& meta) {
  size_t room = 4096 + meta.panelHost.size();
  for (const std::string& h : meta.directDomains) room += 128 + h.size();
  for (const std::string& a : meta.blockedApps) room += 128 + a.size();
  return room;
}

std::string ReplaceIpv6LoopbackListen(const std::string& in, size_t room) {
  std::string out;
  out.reserve(in.size() + room);
  size_t copied = 0;
  for (size_t p = scan::Find(in, "\"listen\""); p != npos; p = scan::Find(in, "\"listen\"", p + 1)) {
    size_t v = scan::MatchKeyColon(in, p, "\"listen\"");
    if (v == npos || !scan::StartsAt(in, v, "\"[::1]\"")) continue;
    out.append(in, copied, p - copied);
    out += kListenLoopback;
    copied = v + 7;
    p = copied - 1;
  }
  out.append(in, copied, npos);
  return out;
}

bool RewriteDnsServers(std::string& out) {
  size_t d = 0, v = 0;
  if (FindDnsServersKey(out, &d, &v) && v < d + 2000) {
    size_t b = FindBracketWithin(out, v, 63);
    if (b != npos) {
      size_t e = MatchingListEnd(out, b);
      if (e != npos) {
        out.replace(b, e + 1 - b, kResolverArray);
        return true;
      }
    }
  }
  return InsertAfterFirstBrace(out, kDnsBlock);
}

}  // namespace

std::string BuildDirectHostRules(const std::vector<std::string>& hosts) {
  std::string rules;
  for (const std::string& h : hosts) {
    if (h.empty()) continue;
    rules += DirectRule(IsDottedIpv4(h) ? "ip" : "domain", h);
  }
  return rules;
}

std::string BuildProcessDirectRules(const std::vector<std::string>& apps) {
  std::string rules;
  for (const std::string& app : apps) {
    if (app.empty()) continue;
    size_t sep = app.find_last_of("\\/");
    std::string name = sep == npos ? app : app.substr(sep + 1);
    if (!name.empty()) rules += DirectRule("process", name);
  }
  return rules;
}

bool InjectRoutingRules(std::string& config, const std::string& serverAddress,
                        const std::vector<std::string>& directHosts,
                        const std::vector<std::string>& blockedApps) {
  // The value goes into the text unescaped: only a plain host name may.
  std::string server = serverAddress;
  if (!server.empty() && !IsSafeHostName(server)) {
    std::cerr << "VPN Service: Server address is not a plain host name; no direct rule for it"
              << std::endl;
    server.clear();
  }
  if (server.empty() && directHosts.empty() && blockedApps.empty()) return false;

  std::string rules = kApiRule;
  if (!server.empty()) rules += DirectRule(IsDottedIpv4(server) ? "ip" : "domain", server);
  rules += BuildDirectHostRules(directHosts);
  rules += BuildProcessDirectRules(blockedApps);
  rules += kResolverAndCatchAllRules;
  std::string lastRules = rules;
  lastRules.erase(lastRules.rfind(','), 1);

  size_t r = scan::Find(config, "\"routing\"");
  if (r == npos) {
    return InsertAfterFirstBrace(config, kRoutingHead + lastRules + kRoutingTail);
  }
  size_t rk = scan::Find(config, "\"rules\"", r);
  if (rk != npos) {
    size_t p = config.find('[', rk);
    if (p == npos) return false;
    size_t first = scan::SkipBlank(config, p + 1);
    bool empty = first < config.size() && config[first] == ']';
    config.insert(p + 1, "\n" + (empty ? lastRules : rules));
    return true;
  }
  size_t o = config.find('{', r);
  if (o == npos) return false;
  size_t next = scan::SkipBlank(config, o + 1);
  bool emptyObject = next < config.size() && config[next] == '}';
  std::string tail = kRulesTail;
  if (emptyObject) tail.pop_back();
  config.insert(o + 1, kRulesHead + lastRules + tail);
  return true;
}

std::vector<std::string> ExtractOsDnsServers(const std::string& config) {
  std::vector<std::string> servers;
  const std::string_view s(config);
  size_t d = 0, v = 0;
  if (!FindDnsServersKey(s, &d, &v) || v > d + 800) return servers;
  size_t b = s.find('[', v);
  if (b == npos) return servers;
  size_t e = s.find(']', b);
  if (e == npos) return servers;
  const std::string_view body = s.substr(b, e - b);

  size_t i = body.find('"');
  while (i != npos) {
    size_t close = body.find('"', i + 1);
    if (close == npos) break;
    std::string_view inner = body.substr(i + 1, close - i - 1);
    if (!IsDottedIpv4(inner)) {
      i = close;  // this quote may open the next candidate
      continue;
    }
    std::string ip(inner);
    bool known = ip == "8.8.8.8" || ip == "1.1.1.1" || ip == "8.8.4.4" || ip == "1.0.0.1";
    for (const std::string& have : servers) known = known || have == ip;
    if (!known) servers.push_back(ip);
    i = body.find('"', close + 1);
  }
  return servers;
}

VpnXrayRewrite RewriteVpnXrayConfig(const std::string& config, const ConfigMeta& meta) {
  return RewriteVpnXrayConfig(config, meta, TunnelLogSink());
}

VpnXrayRewrite RewriteVpnXrayConfig(const std::string& config, const ConfigMeta& meta,
                                    const ConfigLogSink& log) {
  VpnXrayRewrite r;
  r.osDnsServers = ExtractOsDnsServers(config);
  r.serverAddress = ExtractServerAddress(config);

  std::string out = ReplaceIpv6LoopbackListen(config, InsertionRoom(meta));
  if (scan::Find(out, "\"stats\"") == npos) InsertAfterFirstBrace(out, kStatsBlock);
  if (scan::Find(out, "\"policy\"") == npos) InsertAfterFirstBrace(out, kPolicyBlock);
  if (scan::Find(out, "\"api\"") == npos) InsertAfterFirstBrace(out, kApiBlock);

  if (RewriteDnsServers(out)) {
    log(std::string("Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=") +
        (r.osDnsServers.empty() ? std::string("Quad9") : r.osDnsServers.front()));
  }

  std::vector<std::string> directHosts;
  if (!meta.panelHost.empty()) directHosts.push_back(meta.panelHost);
  directHosts.insert(directHosts.end(), meta.directDomains.begin(), meta.directDomains.end());
  if (InjectRoutingRules(out, r.serverAddress, directHosts, meta.blockedApps)) {
    std::cerr << "VPN Service: Added routing rules - VPN server (" << r.serverAddress
              << ") + app panel -> direct, all other -> proxy" << std::endl;
    if (!meta.blockedApps.empty()) {
      log("Xray process bypass rules: " + std::to_string(meta.blockedApps.size()));
    }
    log("Xray routing rules injected (api/stats + bypass)");
  } else {
    log("WARNING: failed to inject Xray routing rules (stats will be 0)");
  }

  size_t in = scan::Find(out, "\"inbounds\"");
  if (in != npos && scan::Find(out, "dokodemo-door") == npos) {
    size_t b = out.find('[', in);
    if (b != npos) out.insert(b + 1, kApiInbound);
  }
  r.config = std::move(out);
  return r;
}

}  // namespace morvane
