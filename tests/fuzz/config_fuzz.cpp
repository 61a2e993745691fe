// Fuzz target over every rewriting and port-search entry point of the
// configuration text code, built natively (see tests/fuzz/run.sh).
//
// Every text goes in as it arrives in the engine: its comments removed
// once (StripXrayComments). For any input: no crash, no sanitizer report.
// For an input that is valid JSON (read with Xray's comment rules): every
// rewrite gives valid JSON, and the top-level "outbounds" stay byte for
// byte, with every port free, every port busy, and every other port busy
// (the "is this port busy" seam of PortProbe, whose free ports are first
// ones the seeds and the dictionary name). Read as Xray reads it, every
// output also keeps what the rewrites promise: the statistics address each
// mode asks is where Xray serves the API, whenever it serves one (its
// inbounds' protocols read as Xray's loader reads them: "tunnel" is
// dokodemo-door, "mixed" socks, in any case); VPN mode's SOCKS port is the
// one Xray serves SOCKS on; after the VPN rewrite no inbound listens on a
// port the seam calls busy; no two inbounds, nor an inbound and the API's
// listen, share a port where the input had no such clash; an added API's
// tag is no other handler's; no two top-level names that Xray reads as one
// (case folded) where the input had none; and the plugin's
// blocked-applications member keeps every member and the list. On the
// service path (the
// dispatcher's removals, then the engine's rewriting), for any input: the
// text Xray gets, read as Xray reads it, names no log file and holds none of
// the members and strings the service removes or refuses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/config/api_address.h"
#include "engine/config/comments.h"
#include "engine/config/config_meta.h"
#include "engine/config/ports.h"
#include "engine/config/proxy_config.h"
#include "engine/config/statistics_address.h"
#include "engine/config/vpn_config.h"
#include "engine/vpn/vpn_text.h"
#include "plugin/blocked_apps_text.h"
#include "service/xray_log_paths.h"
#include "service/xray_unsafe_members.h"
#include "tests/fuzz/json_parse.h"

namespace {

using morvane::fuzz::KeyIs;
using morvane::fuzz::ParseJson;
using morvane::fuzz::ParsedJson;
using morvane::fuzz::TopValues;

enum class Busy { kNone, kAll, kEven };

// The port world of one input. The free ports handed out are first ones
// that the seeds and the dictionary name (so a rewrite must pass over a
// port the text names already), then fresh ones counting up.
struct Ports {
  explicit Ports(Busy b, uint16_t first = 20001) : busy(b), next(first) {}
  Busy busy;
  uint16_t next;
  size_t handed = 0;
  std::vector<uint16_t> given;  // every port handed out, in order
  bool Held(uint16_t p) const {
    switch (busy) {
      case Busy::kNone: return false;
      case Busy::kAll: return true;
      case Busy::kEven: return p % 2 == 0;
    }
    return false;
  }
  morvane::PortProbe probe() {
    return morvane::PortProbe{[this](uint16_t p) {
                                switch (busy) {
                                  case Busy::kNone: return true;
                                  case Busy::kAll: return false;
                                  case Busy::kEven: return p % 2 != 0;
                                }
                                return true;
                              },
                              [this]() -> uint16_t {
                                static const uint16_t kNamed[] = {10808, 10086, 10085, 10807, 1080, 443, 53, 65535};
                                if (next == 0) return 0;
                                const uint16_t p =
                                    handed < sizeof(kNamed) / sizeof(kNamed[0]) ? kNamed[handed++] : next++;
                                given.push_back(p);
                                return p;
                              }};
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

void FoldedNamesStayUnique(const char* step, const std::string& in, const ParsedJson& pin, const ParsedJson& pout);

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
  FoldedNamesStayUnique(step, in, pin, pout);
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

// ---- What the rewrites promise, read from the output as Xray reads it ----
//
// Each reading below gives up (Unclear) where the product's plain reading
// and Xray's could part for reasons outside these promises: a member that
// Xray would match but the product does not (another case, escapes), or
// one written twice.

enum class Read { kNone, kOne, kUnclear };

// `name` with A-Z lower-cased: the form KeyIs compares with.
std::string LowerName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

// The one member of `object` named `name` (Xray matches names ignoring
// case; the product reads them as written).
Read OneMember(std::string_view object, std::string_view name, std::string_view* value) {
  if (object.empty() || object[0] != '{') return Read::kNone;
  int count = 0;
  bool exact = true;
  const std::string lower = LowerName(name);
  for (const auto& m : morvane::fuzz::ObjectMembers(object)) {
    if (!KeyIs(m.key, lower)) continue;
    ++count;
    exact = exact && m.key == name;
    *value = m.value;
  }
  if (count == 0) return Read::kNone;
  return count == 1 && exact ? Read::kOne : Read::kUnclear;
}
Read OneTopMember(const ParsedJson& p, std::string_view name, std::string_view* value) {
  int count = 0;
  bool exact = true;
  const std::string lower = LowerName(name);
  for (const auto& m : p.members) {
    if (!KeyIs(m.key, lower)) continue;
    ++count;
    exact = exact && m.key == name;
    *value = m.value;
  }
  if (count == 0) return Read::kNone;
  return count == 1 && exact ? Read::kOne : Read::kUnclear;
}

// A string value without escapes (the product takes the bytes as written).
Read PlainString(std::string_view value, std::string* out) {
  if (value.empty() || value[0] != '"') return Read::kUnclear;
  if (value.find('\\') != std::string_view::npos) return Read::kUnclear;
  *out = std::string(value.substr(1, value.size() - 2));
  return Read::kOne;
}

// A port value as Xray reads a single port: a number or a string of digits.
bool SinglePort(std::string_view value, uint16_t* port) {
  if (!value.empty() && value[0] == '"') value = value.substr(1, value.size() - 2);
  return morvane::ParsePort(std::string(value), port);
}

std::string GoLower(const std::string& text);

// An inbound's protocol as Xray's loader reads it: the string decoded,
// lower-cased as Go lower-cases it; "mixed" loads as socks, "tunnel" as
// dokodemo-door. Empty for no string.
std::string XrayProtocol(std::string_view value) {
  std::string text;
  if (value.empty() || value[0] != '"' || !morvane::fuzz::DecodeString(value, &text)) return "";
  text = GoLower(text);
  if (text == "mixed") return "socks";
  if (text == "tunnel") return "dokodemo-door";
  return text;
}

struct ServedApi {
  bool clear = true;   // false: the reading gave up
  bool served = false;
  std::string address;  // canonical; "" when it cannot be asked
};

// Where Xray serves the statistics API of `text`: at the top-level api's
// listen when it has one; else through the first dokodemo-door inbound
// (its protocol as the loader reads it: "tunnel" too, any case) whose
// first rule naming it in its inboundTag has the API's tag as its
// outboundTag, on that inbound's listen address (unspecified: 127.0.0.1).
ServedApi ServedApiOf(const std::string& text) {
  ServedApi r;
  const ParsedJson p = ParseJson(text, g_comments);
  if (!p.ok || !p.objectRoot) return r;
  auto unclear = [&r]() {
    r.clear = false;
    return r;
  };
  std::string_view api, v;
  Read got = OneTopMember(p, "api", &api);
  if (got == Read::kUnclear) return unclear();
  if (got == Read::kNone || api.empty() || api[0] != '{') return r;
  std::string listen, tag;
  got = OneMember(api, "listen", &v);
  if (got == Read::kUnclear || (got == Read::kOne && PlainString(v, &listen) != Read::kOne)) return unclear();
  if (!listen.empty()) {
    r.served = true;
    r.address = morvane::ApiQueryAddress(listen).value_or("");
    return r;
  }
  got = OneMember(api, "tag", &v);
  if (got == Read::kUnclear || (got == Read::kOne && PlainString(v, &tag) != Read::kOne)) return unclear();
  if (tag.empty()) return r;

  // The rules in order, each with the inbound tags it names and its outbound.
  std::vector<std::pair<std::vector<std::string>, std::string>> rules;
  std::string_view routing, list;
  got = OneTopMember(p, "routing", &routing);
  if (got == Read::kUnclear) return unclear();
  if (got == Read::kOne && !routing.empty() && routing[0] == '{') {
    got = OneMember(routing, "rules", &list);
    if (got == Read::kUnclear) return unclear();
    if (got == Read::kOne && !list.empty() && list[0] == '[') {
      for (std::string_view rule : ArrayItems(list)) {
        if (rule.empty() || rule[0] != '{') continue;
        std::pair<std::vector<std::string>, std::string> one;
        got = OneMember(rule, "outboundTag", &v);
        if (got == Read::kUnclear) return unclear();
        if (got == Read::kOne && v[0] == '"' && PlainString(v, &one.second) != Read::kOne) return unclear();
        got = OneMember(rule, "inboundTag", &v);
        if (got == Read::kUnclear) return unclear();
        if (got == Read::kOne) {
          std::vector<std::string_view> names;
          if (v[0] == '[') names = ArrayItems(v);
          else names.push_back(v);
          for (std::string_view n : names) {
            std::string name;
            if (n[0] != '"') continue;
            if (PlainString(n, &name) != Read::kOne) return unclear();
            one.first.push_back(name);
          }
        }
        rules.push_back(one);
      }
    }
  }
  std::string_view inbounds;
  got = OneTopMember(p, "inbounds", &inbounds);
  if (got == Read::kUnclear) return unclear();
  if (got == Read::kNone || inbounds.empty() || inbounds[0] != '[') return r;
  for (std::string_view in : ArrayItems(inbounds)) {
    if (in.empty() || in[0] != '{') continue;
    std::string protocol, inTag, host;
    got = OneMember(in, "protocol", &v);
    if (got == Read::kUnclear) return unclear();
    if (got == Read::kOne) protocol = XrayProtocol(v);
    got = OneMember(in, "tag", &v);
    if (got == Read::kUnclear) return unclear();
    if (got == Read::kOne && v[0] == '"' && PlainString(v, &inTag) != Read::kOne) return unclear();
    if (protocol != "dokodemo-door" || inTag.empty()) continue;
    const std::pair<std::vector<std::string>, std::string>* first = nullptr;
    for (const auto& rule : rules) {
      if (std::find(rule.first.begin(), rule.first.end(), inTag) != rule.first.end()) {
        first = &rule;
        break;
      }
    }
    if (!first || first->second != tag) continue;
    r.served = true;
    std::string_view port;
    uint16_t number = 0;
    got = OneMember(in, "port", &port);
    if (got == Read::kUnclear) return unclear();
    got = OneMember(in, "listen", &v);
    if (got == Read::kUnclear || (got == Read::kOne && PlainString(v, &host) != Read::kOne)) return unclear();
    if (port.empty() || !SinglePort(port, &number)) return r;  // no single port: nowhere to ask
    if (host.empty()) host = "127.0.0.1";
    std::optional<morvane::ApiEndpoint> at = morvane::ParseApiHost(host, number);
    if (at && morvane::IsUnspecified(*at)) at = morvane::ParseApiHost("127.0.0.1", number);
    r.address = at ? morvane::FormatApiEndpoint(*at) : "";
    return r;
  }
  return r;
}

// The statistics address a mode asks is where Xray serves the API.
void AskedWhereServed(const char* step, const std::string& in, const std::string& out, const std::string& asked) {
  const ServedApi served = ServedApiOf(out);
  if (!served.clear || !served.served) return;
  if (asked != served.address) {
    const std::string what = std::string(step) + ": statistics asked at \"" + asked + "\", served at \"" +
                             served.address + "\"";
    Fail(what.c_str(), in, out);
  }
}

// The ports Xray binds for `text`: each inbound's (a number, a string of
// digits, a range or a list) and the port of the API's own listen. False
// when the reading gave up.
bool BoundPorts(const std::string& text, std::vector<std::pair<int, int>>* ranges) {
  const ParsedJson p = ParseJson(text, g_comments);
  if (!p.ok || !p.objectRoot) return false;
  std::string_view inbounds, api, v;
  Read got = OneTopMember(p, "inbounds", &inbounds);
  if (got == Read::kUnclear) return false;
  if (got == Read::kOne && !inbounds.empty() && inbounds[0] == '[') {
    for (std::string_view in : ArrayItems(inbounds)) {
      if (in.empty() || in[0] != '{') continue;
      got = OneMember(in, "port", &v);
      if (got == Read::kUnclear) return false;
      if (got == Read::kNone) continue;
      std::string text_;
      if (v[0] == '"') {
        if (PlainString(v, &text_) != Read::kOne) return false;
      } else {
        text_ = std::string(v);
      }
      size_t from = 0;
      while (from <= text_.size()) {
        size_t comma = text_.find(',', from);
        if (comma == std::string::npos) comma = text_.size();
        std::string part = text_.substr(from, comma - from);
        while (!part.empty() && part.front() == ' ') part.erase(0, 1);
        while (!part.empty() && part.back() == ' ') part.pop_back();
        const size_t dash = part.find('-');
        uint16_t lo = 0, hi = 0;
        if (morvane::ParsePort(part.substr(0, dash), &lo)) {
          hi = lo;
          if (dash == std::string::npos || (morvane::ParsePort(part.substr(dash + 1), &hi) && hi >= lo)) {
            ranges->push_back({lo, hi});
          }
        }
        from = comma + 1;
      }
    }
  }
  got = OneTopMember(p, "api", &api);
  if (got == Read::kUnclear) return false;
  if (got == Read::kOne) {
    std::string listen;
    got = OneMember(api, "listen", &v);
    if (got == Read::kUnclear || (got == Read::kOne && PlainString(v, &listen) != Read::kOne)) return false;
    if (auto at = morvane::ParseApiEndpoint(listen)) ranges->push_back({at->port, at->port});
  }
  return true;
}

bool PortsClash(const std::vector<std::pair<int, int>>& unsorted) {
  std::vector<std::pair<int, int>> ranges = unsorted;
  std::sort(ranges.begin(), ranges.end());
  int last = 0;
  for (const auto& r : ranges) {
    if (r.first <= last) return true;
    last = std::max(last, r.second);
  }
  return false;
}

// No two inbounds, nor an inbound and the API's listen, name one port in
// `out` where `in` had no such clash.
void NoNewPortClash(const char* step, const std::string& in, const std::string& out) {
  std::vector<std::pair<int, int>> before, after;
  if (!BoundPorts(in, &before) || PortsClash(before) || !BoundPorts(out, &after)) return;
  if (PortsClash(after)) {
    const std::string what = std::string(step) + ": two listeners on one port";
    Fail(what.c_str(), in, out);
  }
}

// The tags the objects of the top-level array `list` carry; false when
// the reading gave up.
bool ListTags(const ParsedJson& p, std::string_view list, std::vector<std::string>* tags) {
  std::string_view array, v;
  Read got = OneTopMember(p, list, &array);
  if (got == Read::kUnclear) return false;
  if (got == Read::kNone || array.empty() || array[0] != '[') return true;
  for (std::string_view item : ArrayItems(array)) {
    std::string tag;
    got = OneMember(item, "tag", &v);
    if (got == Read::kUnclear) return false;
    if (got == Read::kOne && v[0] == '"') {
      if (PlainString(v, &tag) != Read::kOne) return false;
      tags->push_back(tag);
    }
  }
  return true;
}

// An API object the rewrite added carries a tag that no inbound or
// outbound of the input carries, and no outbound of the output: Xray
// would take the two for one. The inbound the rewrite adds for it carries
// it, alone among the inbounds.
void InsertedApiTagIsOwn(const char* step, const std::string& in, const std::string& out) {
  const ParsedJson pin = ParseJson(in, g_comments), pout = ParseJson(out, g_comments);
  if (!pin.ok || !pin.objectRoot || !pout.ok || !pout.objectRoot) return;
  std::string_view api, v;
  if (OneTopMember(pin, "api", &api) != Read::kNone) return;
  if (OneTopMember(pout, "api", &api) != Read::kOne) return;
  std::string tag;
  if (OneMember(api, "tag", &v) != Read::kOne || PlainString(v, &tag) != Read::kOne) return;
  std::vector<std::string> inTags, outTags, inOutbounds, outOutbounds;
  if (!ListTags(pin, "inbounds", &inTags) || !ListTags(pin, "outbounds", &inOutbounds) ||
      !ListTags(pout, "inbounds", &outTags) || !ListTags(pout, "outbounds", &outOutbounds)) {
    return;
  }
  const bool clash = std::count(inTags.begin(), inTags.end(), tag) != 0 ||
                     std::count(inOutbounds.begin(), inOutbounds.end(), tag) != 0 ||
                     std::count(outOutbounds.begin(), outOutbounds.end(), tag) != 0 ||
                     std::count(outTags.begin(), outTags.end(), tag) > 1;
  if (clash) {
    const std::string what = std::string(step) + ": the added API's tag \"" + tag + "\" is another handler's";
    Fail(what.c_str(), in, out);
  }
}

// Top-level names as Xray's decoder matches them: escapes decoded, case
// folded (with the two non-ASCII letters that fold to "k" and "s").
std::string FoldedName(const std::string& rawKey) {
  std::string key, out;
  if (!morvane::fuzz::DecodeString("\"" + rawKey + "\"", &key)) return rawKey;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 1;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

bool UniqueFoldedTopLevelNames(const ParsedJson& p) {
  std::vector<std::string> names;
  for (const auto& m : p.members) names.push_back(FoldedName(m.key));
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// No two top-level names of `out` that Xray reads as one, where `in` had none.
void FoldedNamesStayUnique(const char* step, const std::string& in, const ParsedJson& pin, const ParsedJson& pout) {
  if (UniqueFoldedTopLevelNames(pin) && !UniqueFoldedTopLevelNames(pout)) {
    const std::string what = std::string(step) + ": two top-level names Xray reads as one";
    Fail(what.c_str(), in, *pout.text);
  }
}

// The plugin's blocked-applications member: the output is valid JSON with
// every member of the input as it was, and the member holding the names.
void BlockedAppsInsertion(const std::string& in) {
  const ParsedJson pin = ParseJson(in, g_comments);
  if (!pin.ok || !pin.objectRoot) return;
  const std::vector<std::string> names = {"game.exe", "My App.exe", "we\"ird\\.exe"};
  const std::string out = morvane::plugin::InsertBlockedAppsMember(in, names);
  const ParsedJson pout = ParseJson(out, g_comments);
  if (!pout.ok || !pout.objectRoot || pout.members.size() != pin.members.size() + 1) {
    Fail("blocked applications: not the input's members and one more", in, out);
  }
  const auto& added = pout.members.front();
  if (added.key != "__morvane_blocked_apps") Fail("blocked applications: the member is not first", in, out);
  std::vector<std::string> got;
  if (!added.value.empty() && added.value[0] == '[') {
    for (std::string_view item : ArrayItems(added.value)) {
      std::string name;
      if (morvane::fuzz::DecodeString(item, &name)) got.push_back(name);
    }
  }
  if (got != names) Fail("blocked applications: the list differs", in, out);
  for (size_t k = 0; k < pin.members.size(); ++k) {
    if (pout.members[k + 1].key != pin.members[k].key || pout.members[k + 1].value != pin.members[k].value) {
      Fail("blocked applications: a member changed", in, out);
    }
  }
}

// The statistics address each mode asks for its output: VPN mode reads it
// from the text it runs (nowhere when none is found); proxy mode takes the
// API it added, then what it reads back, else keeps the address it had.
std::string VpnAsked(const std::string& out) { return morvane::vpn::VpnStatisticsAddress(out); }
std::string ProxyAsked(const morvane::ProxyConfigPrep& p) {
  std::string asked = "(the address of before)";
  if (p.apiPort) asked = "127.0.0.1:" + std::to_string(p.apiPort);
  if (auto detected = morvane::DetectApiAddressInText(p.text)) asked = *detected;
  return asked;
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
  // "url" of a "webhook" is empty or begins with http:// or https:// (a
  // URL's scheme in any letter case).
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
          if (!Decoded(url, &text)) Fail("a webhook by a path");
          text = Lower(text);
          if (text.compare(0, 7, "http://") != 0 && text.compare(0, 8, "https://") != 0) Fail("a webhook by a path");
        }
      WebhooksByHttp(m.value, depth + 1);
    }
  }

  // What Xray reads with its Address reader, which takes "env:NAME" for the
  // value of the variable NAME: "listen", "address", "clientIp" and
  // "rewriteAddress" anywhere, a SOCKS or mixed inbound's settings "ip",
  // a top-level DNS server given as a string, a DNS "hosts" value. Its
  // port-list reader ("port", "sourcePort", "localPort", "vlessRoute")
  // takes it in every comma-separated part, blanks trimmed.
  enum class Reader { kNone, kAddress, kPortList };
  static bool FromEnvironment(const std::string& text) { return GoLower(text).compare(0, 4, "env:") == 0; }
  static bool PortListFromEnvironment(const std::string& text) {
    for (size_t from = 0; from <= text.size();) {
      size_t to = text.find(',', from);
      if (to == std::string::npos) to = text.size();
      size_t b = from;
      while (b < to && (text[b] == ' ' || text[b] == '\t' || text[b] == '\n' || text[b] == '\r')) ++b;
      if (FromEnvironment(text.substr(b, to - b))) return true;
      from = to + 1;
    }
    return false;
  }
  // No such member anywhere below `value` reads the environment; `reader`
  // says how Xray reads `value` itself.
  void NoEnvironmentAddress(std::string_view value, Reader reader, int depth) const {
    if (value.empty() || depth > 200) return;
    if (value[0] == '"') {
      std::string text;
      if (reader == Reader::kNone || !Decoded(value, &text)) return;
      if (reader == Reader::kAddress ? FromEnvironment(text) : PortListFromEnvironment(text))
        Fail("an address or port from the environment");
      return;
    }
    if (value[0] == '[') {
      for (std::string_view item : ArrayItems(value)) NoEnvironmentAddress(item, reader, depth + 1);
      return;
    }
    if (value[0] != '{') return;
    for (const auto& m : morvane::fuzz::ObjectMembers(value)) {
      Reader inner = Reader::kNone;
      if (KeyIs(m.key, "listen") || KeyIs(m.key, "address") || KeyIs(m.key, "clientip") ||
          KeyIs(m.key, "rewriteaddress"))
        inner = Reader::kAddress;
      if (KeyIs(m.key, "port") || KeyIs(m.key, "sourceport") || KeyIs(m.key, "localport") ||
          KeyIs(m.key, "vlessroute"))
        inner = Reader::kPortList;
      NoEnvironmentAddress(m.value, inner, depth + 1);
    }
  }
  void NoEnvironmentAddressInDns(std::string_view dns) const {
    for (std::string_view servers : MemberValues(dns, "servers"))
      if (!servers.empty() && servers[0] == '[')
        for (std::string_view server : ArrayItems(servers)) NoEnvironmentAddress(server, Reader::kAddress, 1);
    for (std::string_view hosts : MemberValues(dns, "hosts"))
      if (!hosts.empty() && hosts[0] == '{')
        for (const auto& h : morvane::fuzz::ObjectMembers(hosts))
          if (!h.value.empty() && h.value[0] != '{') NoEnvironmentAddress(h.value, Reader::kAddress, 1);
  }
  void NoEnvironmentSocksAddress(std::string_view inbounds) const {
    if (inbounds.empty() || inbounds[0] != '[') return;
    for (std::string_view inbound : ArrayItems(inbounds)) {
      bool socks = false;
      for (std::string_view protocol : MemberValues(inbound, "protocol")) {
        std::string text;
        if (Decoded(protocol, &text) && (GoLower(text) == "socks" || GoLower(text) == "mixed")) socks = true;
      }
      if (!socks) continue;
      for (std::string_view settings : MemberValues(inbound, "settings"))
        for (std::string_view ip : MemberValues(settings, "ip")) NoEnvironmentAddress(ip, Reader::kAddress, 1);
    }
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
    refused.NoEnvironmentAddress(top.value, Refused::Reader::kNone, 0);
    if (KeyIs(top.key, "dns")) refused.NoEnvironmentAddressInDns(top.value);
    if (KeyIs(top.key, "inbounds")) refused.NoEnvironmentSocksAddress(top.value);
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

// The inbounds of `text` as this reading needs them: for each, whether
// Xray binds a TCP port for it (a single port, on an address or on every
// address, not on a socket path), that port, its tag and its protocol as
// the loader reads them. False when the reading gave up.
struct ListeningInbound {
  bool tcp = false;
  uint16_t port = 0;
  std::string tag, protocol;
};
bool ListeningInbounds(const std::string& text, std::vector<ListeningInbound>* out) {
  const ParsedJson p = ParseJson(text, g_comments);
  if (!p.ok || !p.objectRoot) return false;
  std::string_view inbounds, v;
  Read got = OneTopMember(p, "inbounds", &inbounds);
  if (got == Read::kUnclear) return false;
  if (got == Read::kNone || inbounds.empty() || inbounds[0] != '[') return true;
  for (std::string_view in : ArrayItems(inbounds)) {
    ListeningInbound l;
    if (in.empty() || in[0] != '{') {
      out->push_back(l);
      continue;
    }
    got = OneMember(in, "port", &v);
    if (got == Read::kUnclear) return false;
    const bool single = got == Read::kOne && SinglePort(v, &l.port);
    got = OneMember(in, "listen", &v);
    if (got == Read::kUnclear) return false;
    std::string host = "0.0.0.0";
    if (got == Read::kOne && PlainString(v, &host) != Read::kOne) return false;
    l.tcp = single && morvane::ParseApiHost(host, l.port).has_value();
    got = OneMember(in, "tag", &v);
    if (got == Read::kUnclear) return false;
    if (got == Read::kOne && v[0] == '"' && PlainString(v, &l.tag) != Read::kOne) return false;
    got = OneMember(in, "protocol", &v);
    if (got == Read::kUnclear) return false;
    if (got == Read::kOne) l.protocol = XrayProtocol(v);
    out->push_back(l);
  }
  return true;
}

// After the VPN rewrite no inbound listens on a port another program
// holds: each one Xray would bind on a held port in `in` listens in `out`
// on a port the probe handed out as free. (A text that names ports in the
// range the probe counts through could leave it nothing to give: not read.)
void NoInboundOnAHeldPort(const char* step, const std::string& in, const std::string& out, const Ports& ports) {
  std::vector<ListeningInbound> before, after;
  if (!ListeningInbounds(in, &before) || !ListeningInbounds(out, &after) || before.size() != after.size()) return;
  std::vector<std::pair<int, int>> named;
  if (!BoundPorts(in, &named)) return;
  for (const auto& r : named)
    if (r.second >= 20001 && r.first <= 20100) return;
  for (size_t k = 0; k < before.size(); ++k) {
    if (!before[k].tcp || !ports.Held(before[k].port)) continue;
    const uint16_t now = after[k].port;
    if (now == before[k].port || std::count(ports.given.begin(), ports.given.end(), now) == 0) {
      const std::string what = std::string(step) + ": an inbound stays on held port " + std::to_string(before[k].port);
      Fail(what.c_str(), in, out);
    }
  }
}

// tun2socks connects where Xray serves SOCKS: when the text Xray runs has
// one inbound that the loader takes for SOCKS ("socks" or "mixed", any
// case) on a single port, and no inbound carries a tag the session looks
// for first, VPN mode's SOCKS port is that one.
void SocksWhereXrayServes(const char* step, const std::string& in, const std::string& out) {
  std::vector<ListeningInbound> inbounds;
  if (!ListeningInbounds(out, &inbounds)) return;
  int socks = 0;
  uint16_t port = 0;
  for (const ListeningInbound& l : inbounds) {
    if (l.tag == "in_proxy" || l.tag == "socks-in" || l.tag == "socks") return;
    if (l.protocol != "socks") continue;
    ++socks;
    port = l.port;
  }
  if (socks != 1 || port == 0) return;
  const uint16_t asked = morvane::DetectVpnSocksPort(out).port;
  if (asked != port) {
    const std::string what = std::string(step) + ": SOCKS asked on " + std::to_string(asked) + ", served on " +
                             std::to_string(port);
    Fail(what.c_str(), in, out);
  }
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
  if (pin.ok) {
    // Before any port is found busy: the rewriting's own choices.
    NoNewPortClash("RewriteVpnXrayConfig", text, vpn.config);
    InsertedApiTagIsOwn("RewriteVpnXrayConfig", text, vpn.config);
  }
  Searches(vpn.config);
  Ports ports{busy};
  morvane::PortRemapResult r = morvane::RemapBusyPorts(vpn.config, ports.probe(), quiet);
  if (pin.ok) Keep("RemapBusyPorts", text, pmeta, r.config);
  if (pin.ok) {
    AskedWhereServed("VPN mode", text, r.config, VpnAsked(r.config));
    NoNewPortClash("VPN mode", text, r.config);
    NoInboundOnAHeldPort("VPN mode", vpn.config, r.config, ports);
    SocksWhereXrayServes("VPN mode", text, r.config);
    InsertedApiTagIsOwn("VPN mode", text, r.config);
  }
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
    if (pin.ok) {
      const char* step = force ? "proxy mode, forced" : "proxy mode";
      if (!force) AskedWhereServed(step, in, p.text, ProxyAsked(p));
      NoNewPortClash(step, in, p.text);
      InsertedApiTagIsOwn(step, in, p.text);
    }
    Searches(p.text);
  }

  // The plugin's member for the blocked applications, before all of it.
  BlockedAppsInsertion(in);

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
        "\"//h/s\"", "\"\\\\/h\\\\s\"", "\"https://h.example/\"", "\"example.org:80\"",
        "\"api-in\"",         "\"localhost:10085\"", "\"[::1]:10086\"",
        // Xray's current protocol names, in the cases its loader lowers.
        "\"mixed\"", "\"MIXED\"", "\"tunnel\"", "\"Tunnel\"", "\"so\\u0063ks\"", "\"0.0.0.0\"", "\"::\""};
    static const char* const numbers[] = {"0",     "1",     "53",    "443",        "1080",        "10085",
                                          "10086", "10807", "10808", "10809", "65535",      "65536",       "99999",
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
        "webhook", "url", "ma\\u017Fquerade", "\\u212AeyFile", "CertificateFile", "DSSettings",
        "inboundTag", "outboundTag"};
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
