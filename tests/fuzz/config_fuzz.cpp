// Fuzz target over every rewriting and port-search entry point of the
// configuration text code, built natively (see tests/fuzz/run.sh).
//
// Every text goes in as it arrives in the engine: its comments removed
// once (StripXrayComments). For any input: no crash, no sanitizer report.
// For an input that is valid JSON (read with Xray's comment rules): every
// rewrite gives valid JSON, and the top-level "outbounds" stay byte for
// byte, with every port free, every port busy, and every other port busy
// (the "is this port busy" seam of PortProbe). On the service path (the
// dispatcher's removals, then the engine's rewriting), for any input: the
// text Xray gets, read as Xray reads it, names no log file and holds none of
// the members and strings the service removes or refuses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/config/comments.h"
#include "engine/config/config_meta.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/config/vpn_config.h"
#include "service/xray_log_paths.h"
#include "service/xray_unsafe_members.h"
#include "tests/fuzz/json_parse.h"

namespace {

using morvane::fuzz::KeyIs;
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

// Whether the texts are read with comments (then JSON with comments in
// must give JSON with comments out).
bool g_comments = false;

bool UniqueTopLevelNames(const ParsedJson& p) {
  std::vector<std::string> names;
  for (const auto& m : p.members) names.push_back(m.key);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// `out` must be valid JSON with the same top-level outbounds as `in`, and
// no top-level member written twice that was not twice in `in` (Xray
// would merge the two).
void Keep(const char* step, const std::string& in, const ParsedJson& pin, const std::string& out) {
  ParsedJson pout = ParseJson(out, g_comments);
  if (!pout.ok) Fail(step, in, out);
  if (!pin.objectRoot) return;
  auto a = TopValues(pin, "outbounds");
  auto b = TopValues(pout, "outbounds");
  if (a != b) Fail(step, in, out);
  if (UniqueTopLevelNames(pin) && !UniqueTopLevelNames(pout)) Fail(step, in, out);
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

// The elements of the array value `array` (valid JSON), as written.
std::vector<std::string_view> ArrayItems(std::string_view array) {
  std::vector<std::string_view> items;
  int depth = 0;
  size_t start = 1;
  bool inString = false;
  for (size_t i = 1; i < array.size(); ++i) {
    const char c = array[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') ++depth;
    else if ((c == ']' || c == '}') && depth > 0) --depth;
    else if ((c == ',' || c == ']') && depth == 0) {
      std::string_view item = array.substr(start, i - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t' || item.front() == '\r' || item.front() == '\n'))
        item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r' || item.back() == '\n'))
        item.remove_suffix(1);
      if (!item.empty()) items.push_back(item);
      start = i + 1;
    }
  }
  return items;
}

// The values of every member of the object value `object` whose key reads
// as `lowerName`; none when `object` is no object.
std::vector<std::string_view> MemberValues(std::string_view object, std::string_view lowerName) {
  std::vector<std::string_view> values;
  if (object.empty() || object[0] != '{') return values;
  for (const auto& m : morvane::fuzz::ObjectMembers(object))
    if (KeyIs(m.key, lowerName)) values.push_back(m.value);
  return values;
}

// A value as Go's strings.ToLower reads it, as far as that reaches ASCII:
// A-Z, U+0130 (capital I with dot above) to "i" and U+212A (Kelvin sign)
// to "k"; every other byte as it is. Xray lower-cases the values it compares
// so (a masquerade's type, a protocol).
std::string GoLower(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (text.compare(i, 2, "\xC4\xB0") == 0) {
      out += 'i';
      i += 1;
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// Whether Xray takes a fallback's or REALITY's destination as a Unix socket:
// "@name", or an absolute path as Go reads one on Windows ("/x", "C:\x",
// "c:/x", and a share as "\\h\s" or "//h/s").
bool XrayTakesAsSocket(const std::string& text) {
  if (text.empty()) return false;
  if (text[0] == '/' || text[0] == '@' || text.compare(0, 2, "\\\\") == 0) return true;
  const char d = text[0];
  return text.size() >= 3 && ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) && text[1] == ':' &&
         (text[2] == '\\' || text[2] == '/');
}

// The strings and members that may not reach Xray on the service path,
// checked below `value` (valid JSON) with the harness's own reading: no
// string, escapes decoded, that begins with "\\", "\??\", "/\" or "\/"; in
// routing and DNS (`assets`) no "ext:" rule file with a folder in its name;
// in the inbounds, the outbounds and the top-level transport (`proxy`) no
// masterKeyLog at any depth, no certificate or key file, no masquerade of
// type file (its type lower-cased as Xray lower-cases it), no dsSettings
// path, and no fallback or REALITY destination that Xray takes for a Unix
// socket. Keys are read as Go's JSON decoder matches them (KeyIs). `key`
// names the member the value belongs to.
struct Refused {
  const char* step;
  const std::string& in;
  const std::string& out;

  static bool Decoded(std::string_view quoted, std::string* text) {
    return !quoted.empty() && quoted[0] == '"' && morvane::fuzz::DecodeString(quoted, text);
  }
  static std::string Lower(std::string text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  }
  static bool Empty(std::string_view value) { return value == "\"\"" || value == "null"; }
  [[noreturn]] void Fail(const char* what) const {
    const std::string step_what = std::string(step) + ": " + what;
    ::Fail(step_what.c_str(), in, out);
  }

  void Destination(std::string_view object, const char* what) const {
    if (object.empty() || object[0] != '{') return;
    for (const auto& m : morvane::fuzz::ObjectMembers(object)) {
      std::string text;
      if (!Decoded(m.value, &text)) continue;
      if ((KeyIs(m.key, "dest") || KeyIs(m.key, "target")) && XrayTakesAsSocket(text)) Fail(what);
      if (KeyIs(m.key, "type") && !text.empty() && text != "tcp" && text != "tcp4" && text != "tcp6" && text != "serve")
        Fail(what);
    }
  }

  void Check(std::string_view value, bool proxy, bool assets, int depth) const {
    if (value.empty() || depth > 200) return;
    if (value[0] == '"') {
      std::string text;
      if (!morvane::fuzz::DecodeString(value, &text)) return;
      for (const char* prefix : {"\\\\", "\\??\\", "/\\", "\\/"})
        if (text.compare(0, std::string_view(prefix).size(), prefix) == 0) Fail("a share or device path");
      if (assets && Lower(text.substr(0, 4)) == "ext:") {
        const std::string file = text.substr(4, text.find(':', 4) - 4);
        if (file.find_first_of("/\\") != std::string::npos || file.find("..") != std::string::npos)
          Fail("a rule file outside the asset folder");
      }
      return;
    }
    if (value[0] == '[') {
      for (std::string_view item : ArrayItems(value)) Check(item, proxy, assets, depth + 1);
      return;
    }
    if (value[0] != '{') return;
    for (const auto& m : morvane::fuzz::ObjectMembers(value)) {
      if (proxy) {
        if (KeyIs(m.key, "masterkeylog")) Fail("masterKeyLog left");
        if ((KeyIs(m.key, "certificatefile") || KeyIs(m.key, "keyfile")) && !Empty(m.value))
          Fail("a certificate or key file");
        if (KeyIs(m.key, "masquerade"))
          for (std::string_view type : MemberValues(m.value, "type")) {
            std::string text;
            if (Decoded(type, &text) && GoLower(text) == "file") Fail("a masquerade of type file");
          }
        if (KeyIs(m.key, "dssettings"))
          for (std::string_view path : MemberValues(m.value, "path"))
            if (!Empty(path)) Fail("a domain socket path");
        if (KeyIs(m.key, "fallbacks") && !m.value.empty() && m.value[0] == '[')
          for (std::string_view fallback : ArrayItems(m.value)) Destination(fallback, "a fallback to a Unix socket");
        if (KeyIs(m.key, "realitysettings")) Destination(m.value, "REALITY's target a Unix socket");
      }
      Check(m.value, proxy, assets, depth + 1);
    }
  }

  // No inbound of protocol "tun": the service builds the tunnel itself.
  void NoTunInbound(std::string_view inbounds) const {
    if (inbounds.empty() || inbounds[0] != '[') return;
    for (std::string_view inbound : ArrayItems(inbounds))
      for (std::string_view protocol : MemberValues(inbound, "protocol")) {
        std::string text;
        if (Decoded(protocol, &text) && GoLower(text) == "tun") Fail("a tun inbound");
      }
  }

  // In routing, no webhook that Xray would dial as a Unix socket: every
  // "url" of a "webhook" is empty or begins with http:// or https://.
  void WebhooksByHttp(std::string_view value, int depth) const {
    if (value.empty() || depth > 200) return;
    if (value[0] == '[') {
      for (std::string_view item : ArrayItems(value)) WebhooksByHttp(item, depth + 1);
      return;
    }
    if (value[0] != '{') return;
    for (const auto& m : morvane::fuzz::ObjectMembers(value)) {
      if (KeyIs(m.key, "webhook"))
        for (std::string_view url : MemberValues(m.value, "url")) {
          std::string text;
          if (Empty(url)) continue;
          if (!Decoded(url, &text) || (text.compare(0, 7, "http://") != 0 && text.compare(0, 8, "https://") != 0))
            Fail("a webhook by a path");
        }
      WebhooksByHttp(m.value, depth + 1);
    }
  }

  // No "listen", "address" or "port" anywhere below `value` that Xray
  // reads from the environment ("env:NAME"); `named` says whether `value`
  // belongs to such a member.
  void NoEnvironmentAddress(std::string_view value, bool named, int depth) const {
    if (value.empty() || depth > 200) return;
    if (value[0] == '"') {
      std::string text;
      if (named && Decoded(value, &text) && GoLower(text).compare(0, 4, "env:") == 0)
        Fail("an address or port from the environment");
      return;
    }
    if (value[0] == '[') {
      for (std::string_view item : ArrayItems(value)) NoEnvironmentAddress(item, named, depth + 1);
      return;
    }
    if (value[0] != '{') return;
    for (const auto& m : morvane::fuzz::ObjectMembers(value))
      NoEnvironmentAddress(m.value, KeyIs(m.key, "listen") || KeyIs(m.key, "address") || KeyIs(m.key, "port"),
                           depth + 1);
  }
};

// The text Xray gets on the service path, read as Xray reads it (its
// comment filter, then the first JSON value; what follows is not read):
// every "access" and "error" member of a top-level "log" object is "" or
// "none". A text Xray cannot read starts nothing.
void NoLogFile(const char* step, const std::string& in, const std::string& out) {
  const ParsedJson p = ParseJson(out, true, true);
  if (!p.ok || !p.objectRoot) return;
  for (const auto& top : p.members) {
    if (!KeyIs(top.key, "log") || top.value.empty() || top.value[0] != '{') continue;
    for (const auto& m : morvane::fuzz::ObjectMembers(top.value)) {
      if (!KeyIs(m.key, "access") && !KeyIs(m.key, "error")) continue;
      std::string value;
      if (morvane::fuzz::DecodeString(m.value, &value) && (value.empty() || value == "none")) continue;
      Fail(step, in, out);
    }
  }
  // Nor any member the service removes: the top-level geodata, env and
  // metrics, a service of the user's own api but StatsService; nor any
  // member or string the service refuses (above).
  const Refused refused{step, in, out};
  for (const auto& top : p.members) {
    if (KeyIs(top.key, "geodata") || KeyIs(top.key, "env") || KeyIs(top.key, "metrics")) Fail(step, in, out);
    // The engine's own members: Xray reads no member of these names.
    if (KeyIs(top.key, "__morvane_blocked_apps") || KeyIs(top.key, "morvanemeta")) continue;
    const bool proxy = KeyIs(top.key, "inbounds") || KeyIs(top.key, "outbounds") || KeyIs(top.key, "transport");
    refused.Check(top.value, proxy, KeyIs(top.key, "routing") || KeyIs(top.key, "dns"), 0);
    if (KeyIs(top.key, "inbounds")) refused.NoTunInbound(top.value);
    if (KeyIs(top.key, "routing")) refused.WebhooksByHttp(top.value, 0);
    refused.NoEnvironmentAddress(top.value, false, 0);
    if (KeyIs(top.key, "api")) {
      for (std::string_view services : MemberValues(top.value, "services")) {
        if (services.empty() || services[0] != '[') continue;
        for (std::string_view name : ArrayItems(services)) {
          std::string value;
          if (!morvane::fuzz::DecodeString(name, &value) || value != "StatsService") Fail(step, in, out);
        }
      }
    }
  }
}

// What the dispatcher hands the engine: the comments removed, then the
// log file paths, then the members the service never hands on, in the
// dispatcher's order. A refused text starts nothing.
std::string ServicePathText(const std::string& in, bool* refused) {
  std::string text = morvane::StripXrayComments(in);
  UnsafeMemberResult safe = RemoveUnsafeXrayMembers(RemoveXrayLogFilePaths(text));
  *refused = !safe.refusal.empty();
  return safe.config;
}

// The service path: the removals, then the engine as it starts a session
// (its own reading of the comments, the rewriting of either mode).
void ServicePath(const std::string& in, Busy busy) {
  const morvane::ConfigLogSink quiet = [](const std::string&) {};
  bool refused = false;
  const std::string served = morvane::StripXrayComments(ServicePathText(in, &refused));
  if (refused) return;
  std::string text = served;
  morvane::ConfigMeta meta = morvane::ParseConfigMeta(text);
  morvane::VpnXrayRewrite vpn = morvane::RewriteVpnXrayConfig(text, meta, quiet);
  Ports ports{busy};
  NoLogFile("service path, VPN mode", in, morvane::RemapBusyPorts(vpn.config, ports.probe(), quiet).config);
  Ports proxyPorts{busy};
  NoLogFile("service path, proxy mode", in, morvane::PrepareProxyConfigText(served, false, proxyPorts.probe()).text);
}

// `busy`: which ports the seam reports busy for this input.
void OneInput(const std::string& raw, Busy busy) {
  const ParsedJson pin = ParseJson(raw, g_comments);
  const morvane::ConfigLogSink quiet = [](const std::string&) {};
  Searches(raw);
  ServicePath(raw, busy);
  // The engine reads every text without its comments from here on.
  const std::string in = morvane::StripXrayComments(raw);
  // The engine's reading is Xray's, cut at a slash that opens no comment,
  // and reading it again changes nothing.
  const std::string xray = *ParseJson(raw, true).text;
  if (xray.compare(0, in.size(), in) != 0 || (pin.ok && g_comments && xray != in)) {
    Fail("StripXrayComments differs from Xray's reading", raw, in);
  }
  if (morvane::StripXrayComments(in) != in) Fail("StripXrayComments read twice", raw, in);
  // The positions reading gives the same text, each byte from where it says.
  std::vector<size_t> from;
  if (morvane::StripXrayComments(raw, &from) != in || from.size() != in.size()) {
    Fail("StripXrayComments with positions reads differently", raw, in);
  }
  for (size_t k = 0; k < from.size(); ++k) {
    if (from[k] >= raw.size() || raw[from[k]] != in[k] || (k > 0 && from[k] <= from[k - 1])) {
      Fail("StripXrayComments positions point elsewhere", raw, in);
    }
  }
  Searches(in);

  // VPN mode: meta members, rewriting, busy-port remapping.
  std::string text = in;
  morvane::ConfigMeta meta = morvane::ParseConfigMeta(text);
  if (pin.ok) Keep("ParseConfigMeta", in, pin, text);
  const ParsedJson pmeta = ParseJson(text, g_comments);
  if (meta.panelHost.empty()) meta.panelHost = "panel.example";
  meta.directDomains.push_back("1.2.3.4");
  meta.blockedApps.push_back("C:\\Apps\\tool.exe");
  morvane::VpnXrayRewrite vpn = morvane::RewriteVpnXrayConfig(text, meta, quiet);
  if (pin.ok) Keep("RewriteVpnXrayConfig", text, pmeta, vpn.config);
  Searches(vpn.config);
  Ports ports{busy};
  morvane::PortRemapResult r = morvane::RemapBusyPorts(vpn.config, ports.probe(), quiet);
  if (pin.ok) Keep("RemapBusyPorts", text, pmeta, r.config);
  Searches(r.config);
  Ports none{busy, 0};
  r = morvane::RemapBusyPorts(vpn.config, none.probe(), quiet);
  if (pin.ok) Keep("RemapBusyPorts without a free port", text, pmeta, r.config);

  // The routing rules on their own, on the text as it arrived.
  std::string routed = in;
  morvane::InjectRoutingRules(routed, "203.0.113.7", {"panel.example"}, {"game.exe"});
  if (pin.ok) Keep("InjectRoutingRules", in, pin, routed);

  // Proxy mode: busy-port and forced preparation.
  for (bool force : {false, true}) {
    Ports proxyPorts{busy};
    morvane::ProxyConfigPrep p = morvane::PrepareProxyConfigText(in, force, proxyPorts.probe());
    if (pin.ok) Keep(force ? "PrepareProxyConfigText forced" : "PrepareProxyConfigText", in, pin, p.text);
    Searches(p.text);
  }

  // Erasing a member at the first quote: no crash whatever stands there.
  std::string erased = in;
  size_t q = erased.find('"');
  if (q != std::string::npos) morvane::EraseJsonMember(erased, q);
}

// Random bytes are rarely valid JSON, so the same bytes also drive a
// generator of configuration-shaped JSON (always valid): keys, values and
// spacing from the vocabulary the rewriting looks for.
class Generator {
 public:
  Generator(const uint8_t* data, size_t size) : d_(data), n_(size) {}

  // With comments: comments in the gaps, and some before the text.
  std::string Config(bool comments) {
    comments_ = comments;
    std::string out;
    if (comments_) out += "// {\n/* \"inbounds\": [ */ # {\n";
    Object(out, 0, true);
    return out;
  }

 private:
  uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
  bool More() const { return i_ < n_; }
  template <size_t N>
  const char* Pick(const char* const (&list)[N]) {
    return list[Byte() % N];
  }
  void Gap(std::string& out) {
    static const char* const gaps[] = {"", "", " ", "\n", "\r\n  ", "\t"};
    static const char* const commented[] = {"",
                                            " ",
                                            "\n",
                                            "// {\"port\": 1,\n",
                                            "/* } ] , */",
                                            "/**/",
                                            " // x\n  ",
                                            "# \"log\": {\"access\": \"C:\\\\x\"}, ] } \"\n",
                                            "/* # */",
                                            "# /* \n",
                                            "/* * \n*/"};
    out += comments_ ? Pick(commented) : Pick(gaps);
  }
  void Value(std::string& out, int depth) {
    static const char* const strings[] = {
        "\"socks\"",          "\"in_proxy\"",        "\"socks-in\"", "\"api\"",           "\"http\"",
        "\"dokodemo-door\"",  "\"[::1]\"",           "\"::1\"",      "\"127.0.0.1\"",     "\"127.0.0.1:10085\"",
        "\"127.0.0.1 : 80\"", "\"8.8.8.8\"",         "\"9.9.9.9\"",  "\"s.example\"",     "\"\"",
        "\"a\\\"b\"",        "\"{[}]//\"",          "\"/* x */\"",  "\"\\\\\"",         "\"proxy\"",
        "\"direct\"",         "\"C:\\\\a\\\\b.exe\"", "\"vless\"",    "\"\\\"port\\\": 1\"",
        "\"file\"",           "\"FILE\"",            "\"unix\"",   "\"tcp\"",           "\"/run/x.sock\"",
        "\"@x\"",             "\"//x\"",             "\"/\"",      "\"\\\\\\\\h\\\\s\"", "\"\\u005c??\\\\x\"",
        "\"\\/\\\\h\"",    "\"ext:..\\\\x.dat:t\"", "\"ext:geosite.dat:cn\"", "\"serve-ws-none\"", "\"127.0.0.1:80\"",
        // Spellings Xray reads as a refused value, and near-misses of the known ones.
        "\"f\\u0130le\"", "\"String\"", "\"tun\"", "\"T\\u0055N\"", "\"env:P\"", "\"C:\\\\x\"", "\"c:/x\"",
        "\"//h/s\"", "\"\\\\/h\\\\s\"", "\"https://h.example/\"", "\"example.org:80\""};
    static const char* const numbers[] = {"0",     "1",     "53",    "443",        "1080",        "10085",
                                          "10086", "10807", "10808", "65535",      "65536",       "99999",
                                          "-1",    "1.5",   "1e3",   "4294967297", "18446744073709551617"};
    uint8_t k = Byte() % 8;
    if (depth > 6 && k >= 6) k = 0;
    switch (k) {
      case 0: case 1: case 2: out += Pick(strings); break;
      case 3: case 4: out += Pick(numbers); break;
      case 5: out += (Byte() & 1) ? "true" : "null"; break;
      case 6: Object(out, depth + 1, false); break;
      default: Array(out, depth + 1); break;
    }
  }
  void Object(std::string& out, int depth, bool top) {
    static const char* const keys[] = {
        "inbounds", "outbounds", "port",      "tag",       "protocol",    "listen",       "settings",
        "api",      "log",       "stats",     "policy",    "routing",     "rules",        "dns",
        "servers",  "vnext",     "address",   "metrics",   "morvaneMeta", "panelHost",    "directDomains",
        "shareProxyPorts", "__morvane_blocked_apps", "services", "domainStrategy", "endpoint", "x", "users",
        "access",   "error",     "streamSettings", "tlsSettings", "realitySettings", "certificates",
        "certificateFile", "keyFile", "certificate", "key", "masterKeyLog", "MASTERKEYLOG", "masquerade",
        "type",     "dir",       "hysteriaSettings", "dsSettings", "path", "fallbacks", "dest", "target",
        "xhttpSettings", "downloadSettings", "extra", "transport", "domain", "ip", "password", "secretKey",
        "webhook", "url", "ma\\u017Fquerade", "\\u212AeyFile", "CertificateFile", "DSSettings"};
    out += '{';
    Gap(out);
    int members = top ? 2 + Byte() % 6 : Byte() % 5;
    for (int m = 0; m < members && More(); ++m) {
      if (m) {
        out += ',';
        Gap(out);
      }
      const char* key = Pick(keys);
      out += '"';
      out += key;
      out += "\":";
      Gap(out);
      std::string k(key);
      // Nesting stays well within the depth the harness parser takes.
      if (depth < 16 && (k == "inbounds" || k == "outbounds" || k == "servers" || k == "vnext" || k == "rules")) {
        Array(out, depth + 1, true);
      } else {
        Value(out, depth);
      }
    }
    Gap(out);
    out += '}';
  }
  void Array(std::string& out, int depth, bool objects = false) {
    out += '[';
    Gap(out);
    int n = Byte() % 4;
    for (int e = 0; e < n && More(); ++e) {
      if (e) {
        out += ',';
        Gap(out);
      }
      if (objects && depth < 16) {
        Object(out, depth + 1, false);
      } else {
        Value(out, depth);
      }
    }
    Gap(out);
    out += ']';
  }

  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
  bool comments_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::ostringstream* quiet = [] {
    auto* s = new std::ostringstream;
    std::cerr.rdbuf(s->rdbuf());  // the diagnostics of ExtractServerAddress
    return s;
  }();
  quiet->str("");
  // Which ports are busy follows from the input's last byte: each input
  // meets one port world, the corpus meets all three.
  const Busy busy = size == 0 ? Busy::kNone : static_cast<Busy>(data[size - 1] % 3);
  OneInput(std::string(reinterpret_cast<const char*>(data), size), busy);
  for (bool comments : {false, true}) {
    const std::string generated = Generator(data, size).Config(comments);
    g_comments = comments;
    if (!ParseJson(generated, comments).ok) Fail("generator gave invalid JSON", generated, generated);
    OneInput(generated, busy);
  }
  g_comments = false;
  return 0;
}
