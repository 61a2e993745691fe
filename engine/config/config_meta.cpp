#include "engine/config/config_meta.h"

#include <iostream>
#include <string_view>

#include "engine/config/text_scan.h"

namespace morvane {
namespace {

using scan::npos;

bool InHostSet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == ':' || c == '_';
}
bool InAppSet(char c) { return InHostSet(c) || c == ' ' || c == '/' || c == '\\'; }

template <class Pred>
bool AllBytesIn(const std::string& s, Pred pred) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// "key" spaces ":" spaces "[" ... first "]", the key compared ignoring case;
// the first occurrence that has such a body wins. Sets the body's range.
bool FindArrayBody(std::string_view s, std::string_view key, size_t* begin, size_t* end) {
  for (size_t p = scan::FindNoCase(s, key, 0); p != npos; p = scan::FindNoCase(s, key, p + 1)) {
    size_t v = scan::MatchKeyColon(s, p, key, true);
    if (v == npos || v >= s.size() || s[v] != '[') continue;
    size_t close = s.find(']', v + 1);
    if (close == npos) return false;  // no later occurrence can close either
    *begin = v + 1;
    *end = close;
    return true;
  }
  return false;
}

// Every match of a quoted non-empty string in `body`, in order.
template <class Fn>
void ForEachQuoted(std::string_view body, Fn fn) {
  size_t i = body.find('"');
  while (i != npos) {
    size_t b = 0, e = 0;
    size_t end = scan::MatchQuotedNonEmpty(body, i, &b, &e);
    if (end == npos) {
      i = body.find('"', i + 1);
      continue;
    }
    fn(std::string(body.substr(b, e - b)));
    i = body.find('"', end);
  }
}

// The server searches: an anchor match, then the first value match whose
// key starts within `window` bytes of the anchor's end.
struct ServerPattern {
  std::string_view anchor;         // literal the anchor starts with
  bool protocolAnchor;             // anchor is "protocol": "<name>"
  const std::string_view* names;   // protocol names when protocolAnchor
  size_t nameCount;
  size_t window;
  std::string_view valueKey;       // "address" or "endpoint"
};

constexpr std::string_view kProxyProtocols[] = {"vless", "vmess", "trojan", "shadowsocks", "hysteria"};
constexpr std::string_view kWireguard[] = {"wireguard"};

// End of the anchor at `p`, or npos.
size_t MatchAnchor(std::string_view s, size_t p, const ServerPattern& pat) {
  if (!pat.protocolAnchor) return scan::StartsAt(s, p, pat.anchor) ? p + pat.anchor.size() : npos;
  size_t v = scan::MatchKeyColon(s, p, pat.anchor);
  if (v == npos || v >= s.size() || s[v] != '"') return npos;
  for (size_t k = 0; k < pat.nameCount; ++k) {
    std::string_view n = pat.names[k];
    if (scan::StartsAt(s, v + 1, n) && v + 1 + n.size() < s.size() && s[v + 1 + n.size()] == '"') {
      return v + 2 + n.size();
    }
  }
  return npos;
}

// Successive non-overlapping matches of one server pattern; `fn` returns
// true to stop.
template <class Fn>
void ForEachServerMatch(std::string_view s, const ServerPattern& pat, Fn fn) {
  size_t from = 0;
  while (from < s.size()) {
    bool found = false;
    for (size_t p = scan::Find(s, pat.anchor, from); p != npos; p = scan::Find(s, pat.anchor, p + 1)) {
      size_t e = MatchAnchor(s, p, pat);
      if (e == npos) continue;
      size_t last = e + pat.window;
      for (size_t q = scan::FindBounded(s, pat.valueKey, e, last); q != npos;
           q = scan::FindBounded(s, pat.valueKey, q + 1, last)) {
        size_t v = scan::MatchKeyColon(s, q, pat.valueKey);
        if (v == npos) continue;
        size_t b = 0, ie = 0;
        size_t end = scan::MatchQuotedNonEmpty(s, v, &b, &ie);
        if (end == npos) continue;
        if (fn(std::string(s.substr(b, ie - b)))) return;
        from = end;
        found = true;
        break;
      }
      if (found) break;
    }
    if (!found) return;
  }
}

// The last byte before `pos` that is not a blank (a string counts as one
// token); npos when there is none.
size_t LastCodeByteBefore(std::string_view s, size_t pos) {
  size_t last = npos;
  size_t i = 0;
  while (i < pos) {
    if (scan::IsBlank(s[i])) {
      ++i;
      continue;
    }
    if (s[i] == '"') {
      size_t end = scan::SkipJsonString(s, i);
      if (end == npos || end > pos) return last;
      last = end - 1;
      i = end;
      continue;
    }
    last = i++;
  }
  return last;
}

std::string LowerCopy(std::string s) {
  for (char& c : s) c = scan::LowerAscii(c);
  return s;
}

}  // namespace

bool IsSafeHostName(const std::string& s) { return AllBytesIn(s, InHostSet); }

void EraseJsonMember(std::string& text, size_t keyPos) {
  if (keyPos >= text.size() || text[keyPos] != '"') return;
  size_t s = keyPos;
  while (s > 0 && scan::IsBlank(text[s - 1])) --s;

  // The value must open right after the key's colon: a key whose value is
  // a string, a number or null has no bracket of its own to cut by.
  size_t keyEnd = scan::SkipJsonString(text, keyPos);
  if (keyEnd == npos) return;
  size_t colon = scan::SkipBlank(text, keyEnd);
  if (colon >= text.size() || text[colon] != ':') return;
  size_t open = scan::SkipBlank(text, colon + 1);
  if (open >= text.size() || (text[open] != '[' && text[open] != '{')) return;
  // The matching bracket, strings skipped.
  size_t end = scan::ValueEnd(text, open);
  if (end == npos) return;
  const size_t close = end - 1;

  // The comma before the member.
  const size_t before = LastCodeByteBefore(text, keyPos);
  if (before != npos && text[before] == ',') {
    text.erase(before, close + 1 - before);
    return;
  }
  size_t e = scan::SkipBlank(text, close + 1);
  if (e < text.size() && text[e] == ',') ++e;
  text.erase(s, e - s);
}

ConfigMeta ParseConfigMeta(std::string& config) {
  ConfigMeta meta;
  size_t b = 0, e = 0;

  // Both members are the system's own top-level members: a key of that
  // name anywhere else (inside an outbound or a string) is not ours and
  // stays.
  size_t k = scan::FindTopLevelKey(config, "__morvane_blocked_apps");
  if (k != npos) {
    if (FindArrayBody(config, "\"__morvane_blocked_apps\"", &b, &e)) {
      ForEachQuoted(std::string_view(config).substr(b, e - b), [&](std::string name) {
        if (AllBytesIn(name, InAppSet)) meta.blockedApps.push_back(std::move(name));
      });
    }
    EraseJsonMember(config, k);
  }

  k = scan::FindTopLevelKey(config, "morvaneMeta");
  if (k == npos) return meta;

  const std::string_view text(config);
  for (size_t p = scan::FindNoCase(text, "\"panelHost\"", 0); p != npos;
       p = scan::FindNoCase(text, "\"panelHost\"", p + 1)) {
    size_t v = scan::MatchKeyColon(text, p, "\"panelHost\"", true);
    if (v == npos) continue;
    size_t ib = 0, ie = 0;
    if (scan::MatchQuotedNonEmpty(text, v, &ib, &ie) == npos) continue;
    std::string host(text.substr(ib, ie - ib));
    if (IsSafeHostName(host)) meta.panelHost = host;
    break;
  }
  if (FindArrayBody(text, "\"bypassSubnets\"", &b, &e)) {
    ForEachQuoted(text.substr(b, e - b),
                  [&](std::string net) { meta.bypassSubnets.push_back(std::move(net)); });
  }
  if (FindArrayBody(text, "\"directDomains\"", &b, &e)) {
    ForEachQuoted(text.substr(b, e - b), [&](std::string host) {
      if (AllBytesIn(host, InHostSet)) meta.directDomains.push_back(std::move(host));
    });
  }
  if (FindArrayBody(text, "\"shareProxyPorts\"", &b, &e)) {
    // Runs of digits read in groups of at most five.
    size_t i = b;
    while (i < e) {
      if (!scan::IsDigit(config[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < e && j - i < 5 && scan::IsDigit(config[j])) ++j;
      unsigned long v = scan::DigitsValue(text.substr(i, j - i), 65535);
      if (v >= 1 && v <= 65535) meta.shareProxyPorts.push_back(static_cast<int32_t>(v));
      i = j;
    }
  }
  EraseJsonMember(config, k);
  return meta;
}

std::string ExtractHost(std::string value) {
  size_t a = 0, z = value.size();
  while (a < z && (value[a] == ' ' || value[a] == '\t')) ++a;
  while (z > a && (value[z - 1] == ' ' || value[z - 1] == '\t')) --z;
  value = value.substr(a, z - a);
  if (value.empty()) return "";

  std::string lower = LowerCopy(value);
  if (lower.size() > 7 && lower.compare(0, 8, "https://") == 0) {
    value.erase(0, 8);
  } else if (lower.size() > 6 && lower.compare(0, 7, "http://") == 0) {
    value.erase(0, 7);
  }
  size_t slash = value.find('/');
  if (slash != npos) value.erase(slash);
  if (value.empty()) return "";

  if (value.size() > 2 && value[0] == '[') {
    size_t close = value.find(']');
    if (close != npos) return value.substr(1, close - 1);
  }
  size_t colon = value.find(':');
  if (colon != npos && colon > 0 && value.find(':', colon + 1) == npos && colon + 1 < value.size()) {
    bool digits = true;
    for (size_t i = colon + 1; i < value.size(); ++i) digits = digits && scan::IsDigit(value[i]);
    if (digits) return value.substr(0, colon);
  }
  return value;
}

std::string ExtractServerAddress(const std::string& config) {
  const ServerPattern patterns[] = {
      {"\"protocol\"", true, kProxyProtocols, 5, 1000, "\"address\""},
      {"\"vnext\"", false, nullptr, 0, 1000, "\"address\""},
      {"\"protocol\"", true, kWireguard, 1, 2000, "\"endpoint\""},
      {"\"outbounds\"", false, nullptr, 0, 2000, "\"address\""},
      {"\"servers\"", false, nullptr, 0, 1000, "\"address\""},
  };
  std::string chosen;
  for (const ServerPattern& pat : patterns) {
    ForEachServerMatch(config, pat, [&](const std::string& capture) {
      std::string host = ExtractHost(capture);
      std::string lower = LowerCopy(host);
      if (!host.empty() && lower != "127.0.0.1" && lower != "localhost" && lower != "::1" &&
          lower != "http" && lower != "https" && lower != "0.0.0.0") {
        chosen = host;
        return true;
      }
      std::cerr << "VPN Service: Skipping non-server address candidate: " << capture << std::endl;
      return false;
    });
    if (!chosen.empty()) {
      std::cerr << "VPN Service: Extracted server address: " << chosen << std::endl;
      return chosen;
    }
  }
  // The text holds credentials: only its size goes to the error stream.
  std::cerr << "VPN Service: Could not extract server address. Config length: " << config.size()
            << " bytes" << std::endl;
  return "";
}

}  // namespace morvane
