#include "tests/config/large_config.h"

namespace morvane::test {

namespace {

std::string Assemble(const std::string& sniff, const std::string& rules) {
  std::string c;
  c.reserve(sniff.size() + rules.size() + 4096);
  c += "{\"__morvane_blocked_apps\":[\"C:\\\\Games\\\\game.exe\",\"telegram.exe\"],\n";
  c += "  \"log\": {\"loglevel\": \"warning\"},\n";
  c += "  \"routing\": {\n    \"domainStrategy\": \"AsIs\",\n    \"rules\": [\n" + rules + "    ]\n  },\n";
  c += "  \"inbounds\": [\n"
       "    {\n      \"tag\": \"socks\",\n      \"protocol\": \"socks\",\n      \"listen\": \"127.0.0.1\",\n"
       "      \"sniffing\": {\"enabled\": true, \"destOverride\": [\"http\", \"tls\"], \"domainsExcluded\": [" +
       sniff +
       "]},\n      \"port\": 10808,\n"
       "      \"settings\": {\"auth\": \"noauth\", \"udp\": true}\n    },\n"
       "    {\n      \"tag\": \"http\",\n      \"port\": 10809,\n      \"listen\": \"127.0.0.1\",\n"
       "      \"protocol\": \"http\"\n    }\n  ],\n";
  c += "  \"outbounds\": [\n"
       "    {\n      \"tag\": \"proxy\",\n      \"protocol\": \"vless\",\n      \"settings\": {\"vnext\": [{"
       "\"address\": \"203.0.113.10\", \"port\": 443, \"users\": [{\"id\": "
       "\"5f1c6b1e-3b0a-4c52-9d1e-7a4f2c9b8d01\", \"encryption\": \"none\", \"flow\": \"xtls-rprx-vision\"}]}]},\n"
       "      \"streamSettings\": {\"network\": \"tcp\", \"security\": \"reality\", \"realitySettings\": {"
       "\"serverName\": \"www.microsoft.com\", \"fingerprint\": \"chrome\", \"publicKey\": "
       "\"Zq3bG7sQ1mW0p9xY2cV4nB6tR8uI0oP2aS4dF6gH8jk\", \"shortId\": \"6ba85179e30d4fc2\"}}\n    },\n"
       "    {\"tag\": \"direct\", \"protocol\": \"freedom\"},\n    {\"tag\": \"block\", \"protocol\": \"blackhole\"}\n"
       "  ],\n";
  c += "  \"dns\": {\"servers\": [\"9.9.9.9\", {\"address\": \"208.67.222.222\", \"port\": 53}]},\n";
  c += "  \"morvaneMeta\": {\"panelHost\": \"panel.example.org\", \"bypassSubnets\": [\"192.168.0.0/16\"],"
       " \"directDomains\": [\"domain:bank.example\"], \"shareProxyPorts\": [10808]}\n}\n";
  return c;
}

}  // namespace

std::string MakeLargeConfig(size_t bytes) {
  const size_t fixed = Assemble("", "").size();
  const size_t bulk = bytes > fixed ? bytes - fixed : 0;
  // A quarter of the bulk sits between the socks inbound's tag and its
  // port (sniffing exclusions), the rest in the routing rules.
  std::string sniff;
  for (size_t i = 0; sniff.size() < bulk / 4; ++i) {
    if (i) sniff += ", ";
    sniff += "\"courier" + std::to_string(i) + ".push.example.com\"";
  }
  std::string rules;
  for (size_t i = 0; sniff.size() + rules.size() < bulk; ++i) {
    rules += "      {\n        \"type\": \"field\",\n        \"domain\": [\"domain:site" + std::to_string(i) +
             ".example\", \"full:cdn" + std::to_string(i) + ".example.net\"],\n        \"outboundTag\": \"" +
             ((i % 3) ? "direct" : "block") + "\"\n      },\n";
  }
  rules += "      {\n        \"type\": \"field\",\n        \"ip\": [\"geoip:private\"],\n"
           "        \"outboundTag\": \"direct\"\n      }\n";
  return Assemble(sniff, rules);
}

}  // namespace morvane::test
