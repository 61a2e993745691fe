#include "service/xray_unsafe_members.h"

#include "engine/common/ip_address.h"
#include "engine/config/comments.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "service/xray_json_reader.h"

namespace {

using xray_json::DecodeString;
using xray_json::FoldsTo;
using xray_json::IsWord;
using xray_json::KeyIs;
using xray_json::kUnreadableConfiguration;
using xray_json::Member;
using xray_json::ReadMembers;

constexpr std::size_t npos = std::string::npos;

// One replacement of the text range [begin, end).
struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

// Edits that take the members `drop` (indices into `members`, ascending) out
// of their object together with their separating commas.
void RemoveMembers(const std::vector<Member>& members, const std::vector<std::size_t>& drop,
                   std::vector<Edit>* edits) {
  if (drop.empty()) return;
  const std::size_t n = members.size();
  std::vector<bool> gone(n, false);
  for (std::size_t k : drop) gone[k] = true;
  std::size_t lastKept = npos;
  for (std::size_t k = 0; k < n; ++k)
    if (!gone[k]) lastKept = k;
  if (lastKept == npos) {
    edits->push_back({members[0].key, members[n - 1].valueEnd, ""});
    return;
  }
  for (std::size_t k = 0; k < lastKept; ++k)
    if (gone[k]) edits->push_back({members[k].key, members[k + 1].key, ""});
  if (lastKept + 1 < n) edits->push_back({members[lastKept].valueEnd, members[n - 1].valueEnd, ""});
}

// Calls fn(elementBegin, elementEnd) for each element of the array at `open`;
// false when the array cannot be read to its end.
template <class Fn>
bool ForEachElement(const std::string& s, std::size_t open, Fn fn) {
  std::size_t i = xray_json::SkipIgnorable(s, open + 1);
  if (i < s.size() && s[i] == ']') return true;
  while (i < s.size()) {
    const std::size_t end = xray_json::SkipValue(s, i);
    if (end == npos) return false;
    fn(i, end);
    i = xray_json::SkipIgnorable(s, end);
    if (i >= s.size()) return false;
    if (s[i] == ']') return true;
    if (s[i] != ',') return false;
    i = xray_json::SkipIgnorable(s, i + 1);
  }
  return false;
}

bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// The code points [from, to) as text, when all of them are ASCII: a host
// holding any other code point is no address and no name.
bool AsciiText(const std::vector<uint32_t>& t, std::size_t from, std::size_t to, std::string* out) {
  out->clear();
  for (std::size_t i = from; i < to; ++i) {
    if (t[i] == 0 || t[i] > 0x7F) return false;
    out->push_back(static_cast<char>(t[i]));
  }
  return true;
}

bool IsIpv4(const std::vector<uint32_t>& t, std::size_t from, std::size_t to) {
  std::string text;
  return AsciiText(t, from, to, &text) && morvane::IsIpv4Address(text);
}

bool IsIpv6(const std::vector<uint32_t>& t, std::size_t from, std::size_t to) {
  std::string text;
  return AsciiText(t, from, to, &text) && morvane::IsIpv6Address(text);
}

bool AllowedListen(const std::vector<uint32_t>& t) {
  if (IsWord(t, "localhost")) return true;
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return IsIpv6(t, 1, t.size() - 1);
  return IsIpv4(t, 0, t.size()) || IsIpv6(t, 0, t.size());
}

// Whether `text` is a plain word (letters, digits, "-", "_", "." and at
// most 64 of them), given back in `out`: only such user text is repeated in
// a refusal.
bool PlainWord(const std::vector<uint32_t>& text, std::string* out) {
  if (text.empty() || text.size() > 64) return false;
  out->clear();
  for (uint32_t c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
    out->push_back(static_cast<char>(c));
  }
  return true;
}

// How an inbound or outbound is named in a refusal: its tag when that is a plain word,
// otherwise its place in the list (the tag is the user's text).
std::string ProxyName(const std::string& s, const std::vector<Member>& members,
                        std::size_t index) {
  for (const Member& m : members) {
    if (!KeyIs(s, m, "tag") || s[m.value] != '"') continue;
    std::string text;
    if (PlainWord(DecodeString(s, m.value, m.valueEnd), &text)) return "\"" + text + "\"";
  }
  return "#" + std::to_string(index + 1);
}

// A member's key for a refusal: quoted as written when it is a plain word
// (the key is the user's text), otherwise `fallback`.
std::string KeyText(const std::vector<uint32_t>& key, const char* fallback) {
  std::string text;
  return PlainWord(key, &text) ? "\"" + text + "\"" : std::string(fallback);
}

bool StartsWith(const std::vector<uint32_t>& text, const char* prefix) {
  std::size_t n = 0;
  for (; prefix[n]; ++n)
    if (n >= text.size() || text[n] != static_cast<unsigned char>(prefix[n])) return false;
  return true;
}

// A path Windows takes to another host or to a device whatever folder it is
// read against: "\\host\share", "\\?\", "\\.\", "\??\", and the same with
// either slash first.
bool IsNetworkOrDevicePath(const std::vector<uint32_t>& v) {
  return StartsWith(v, "\\\\") || StartsWith(v, "\\??\\") || StartsWith(v, "/\\") ||
         StartsWith(v, "\\/");
}

// Xray's "ext:FILE:LIST" reads FILE from its asset folder; a FILE with a
// folder separator or ".." reaches past it.
bool IsExtOutsideAssets(const std::vector<uint32_t>& v) {
  if (v.size() < 4) return false;
  const std::vector<uint32_t> head(v.begin(), v.begin() + 4);
  if (!FoldsTo(head, "ext:")) return false;
  for (std::size_t i = 4; i < v.size() && v[i] != ':'; ++i) {
    if (v[i] == '/' || v[i] == '\\') return true;
    if (v[i] == '.' && i + 1 < v.size() && v[i + 1] == '.') return true;
  }
  return false;
}

// The value with A-Z lower-cased and nothing else changed: the form in
// which a value is compared with a list of known values.
std::vector<uint32_t> AsciiLower(std::vector<uint32_t> v) {
  for (uint32_t& c : v)
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  return v;
}

// Whether `v` begins with the lower-case ASCII `prefix` as Go's
// strings.ToLower reads it: A-Z, and the two letters outside ASCII that it
// lowers to ASCII (U+0130 to "i", U+212A to "k"). For refusing a known bad
// value, whatever spelling Xray lowers to it.
bool LowersToPrefixAt(const std::vector<uint32_t>& v, std::size_t at, const char* prefix) {
  std::size_t n = 0;
  for (; prefix[n]; ++n) {
    if (at + n >= v.size()) return false;
    uint32_t c = v[at + n];
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == 0x0130) c = 'i';
    if (c == 0x212A) c = 'k';
    if (c != static_cast<unsigned char>(prefix[n])) return false;
  }
  return true;
}
bool LowersToPrefix(const std::vector<uint32_t>& v, const char* prefix) { return LowersToPrefixAt(v, 0, prefix); }
bool LowersTo(const std::vector<uint32_t>& v, const char* word) {
  return LowersToPrefix(v, word) && std::char_traits<char>::length(word) == v.size();
}

// The masquerade types of Xray's hysteria that open no file: its 404 page
// (no type, or "404"), a fixed "string" and a "proxy" to a site. Every
// other type, "file" in whatever spelling Xray lower-cases to it among
// them, serves a folder; so only these, A-Z lower-cased, are taken.
bool IsKnownMasqueradeType(const std::vector<uint32_t>& v) {
  const std::vector<uint32_t> lower = AsciiLower(v);
  return lower.empty() || IsWord(lower, "404") || IsWord(lower, "string") || IsWord(lower, "proxy");
}

// A port number, 1-65535, in decimal digits only.
bool IsPortNumber(const std::vector<uint32_t>& t, std::size_t from, std::size_t to) {
  if (from >= to || to - from > 5) return false;
  unsigned value = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (!IsDigit(t[i])) return false;
    value = value * 10 + (t[i] - '0');
  }
  return value >= 1 && value <= 65535;
}

// A host name of letters, digits, "-", "_" and "." (at most 253): no
// slash, backslash or colon, so no path of any kind.
bool IsHostName(const std::vector<uint32_t>& t, std::size_t from, std::size_t to) {
  if (from >= to || to - from > 253) return false;
  for (std::size_t i = from; i < to; ++i) {
    const uint32_t c = t[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "host:port" with a host name, a dotted IPv4 address or an IPv6 address
// in brackets.
bool IsHostAndPort(const std::vector<uint32_t>& v) {
  std::size_t colon = v.size();
  while (colon > 0 && v[colon - 1] != ':') --colon;
  if (colon < 2 || !IsPortNumber(v, colon, v.size())) return false;
  const std::size_t hostEnd = colon - 1;
  if (v[0] == '[') return hostEnd >= 2 && v[hostEnd - 1] == ']' && IsIpv6(v, 1, hostEnd - 1);
  return IsIpv4(v, 0, hostEnd) || IsHostName(v, 0, hostEnd);
}

// What a fallback's "dest" or REALITY's "target" may be: a port (Xray dials
// it on localhost), a host and port, or for a fallback Xray's own
// "serve-ws-none". Xray takes anything else that it can read as a Unix
// socket: "@name", and any absolute path, which on Windows is "C:\x",
// "c:/x", "\\host\x" and "//host/x" as well as "/x".
bool IsKnownDestination(const std::vector<uint32_t>& v, bool serve) {
  if (serve && IsWord(v, "serve-ws-none")) return true;
  return IsPortNumber(v, 0, v.size()) || IsHostAndPort(v);
}

// A webhook URL that Xray sends over HTTP, its scheme in any letter case
// (a URL's scheme has no case); anything else it dials as a Unix socket by
// that path (another host's share among them).
bool IsHttpUrl(const std::vector<uint32_t>& v) {
  const std::vector<uint32_t> lower = AsciiLower(v);
  return StartsWith(lower, "http://") || StartsWith(lower, "https://");
}

// The networks a fallback or REALITY's target may name by "type": the TCP
// ones and Xray's own "serve"; "unix" and the rest are refused.
bool IsAllowedDestType(const std::vector<uint32_t>& v) {
  return v.empty() || IsWord(v, "tcp") || IsWord(v, "tcp4") || IsWord(v, "tcp6") || IsWord(v, "serve");
}

// Where a value lies: inside an inbound, an outbound or the top-level
// transport (`proxy`); in routing or DNS, where "ext:" names a rule file
// (`assets`); in routing, whose rules may call a webhook (`routing`); in
// the top-level DNS, whose servers and hosts are addresses (`dns`).
struct Place {
  bool proxy;
  bool assets;
  bool routing;
  bool dns;
};

// Xray reads an address with its Address reader, which takes "env:NAME" for
// the value of the environment variable NAME, in these members wherever they
// stand: an inbound's listen, every address (servers, DNS, dokodemo's old
// spelling), the DNS client IP, and the address a tunnel (dokodemo-door)
// inbound or a DNS outbound rewrites to. A SOCKS inbound's "ip" is one too
// (InboundsSocksAddress).
bool NamesAddress(const std::vector<uint32_t>& key) {
  return FoldsTo(key, "listen") || FoldsTo(key, "address") || FoldsTo(key, "clientip") ||
         FoldsTo(key, "rewriteaddress");
}

// Xray reads a port list ("80,443,1000-2000") with its port-list reader,
// which takes "env:NAME" in each of its parts: an inbound's port, and a
// routing rule's port, sourcePort, localPort and vlessRoute.
bool NamesPortList(const std::vector<uint32_t>& key) {
  return FoldsTo(key, "port") || FoldsTo(key, "sourceport") || FoldsTo(key, "localport") ||
         FoldsTo(key, "vlessroute");
}

// An address Xray takes from the environment: "env:" first, in any case.
bool IsEnvironmentAddress(const std::vector<uint32_t>& v) { return LowersToPrefix(v, "env:"); }

// A port list that names the environment anywhere: no port list of digits,
// commas, dashes and blanks holds the text "env:" in any case.
bool IsEnvironmentPortList(const std::vector<uint32_t>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (LowersToPrefixAt(v, i, "env:")) return true;
  return false;
}

// The inbound protocols whose settings Xray reads as a SOCKS server's:
// "socks" and its current name "mixed" (the loader lower-cases the name).
bool IsSocksProtocol(const std::vector<uint32_t>& v) { return LowersTo(v, "socks") || LowersTo(v, "mixed"); }

// Objects deeper than this are not read: no configuration of Xray's nests
// near it, and the walk below recurses.
constexpr int kMaxDepth = 64;

struct Scan {
  const std::string& s;
  std::vector<Edit> edits;
  int masterKeyLogs = 0;
  int apiServices = 0;
  std::string refusal;
  bool unreadable = false;
  bool tooDeep = false;

  std::vector<Member> Members(std::size_t open) {
    std::vector<Member> members;
    if (!ReadMembers(s, open, &members)) unreadable = true;
    return members;
  }

  bool IsString(const Member& m) const { return s[m.value] == '"'; }
  std::vector<uint32_t> Text(const Member& m) const { return DecodeString(s, m.value, m.valueEnd); }
  // A value that names nothing: "", null, or no member at all.
  bool IsEmpty(const Member& m) const {
    if (IsString(m)) return m.valueEnd == m.value + 2;
    return s.compare(m.value, 4, "null") == 0 && m.valueEnd == m.value + 4;
  }

  void Refuse(const std::string& owner, const std::string& what) {
    if (refusal.empty()) refusal = owner + " " + what;
  }
  void EnvironmentRefusal(const std::string& owner, const std::vector<uint32_t>& key) {
    Refuse(owner, "may not take an address or port from the environment (" + KeyText(key, "a member") + ").");
  }

  // The top-level DNS's "hosts": every value (an address, or a list of
  // them) is read as an address.
  void Hosts(const Member& hosts, const std::string& owner) {
    if (s[hosts.value] != '{') return;
    for (const Member& h : Members(hosts.value)) {
      const std::vector<uint32_t> key = DecodeString(s, h.key, h.keyEnd);
      if (IsString(h) && IsEnvironmentAddress(Text(h))) EnvironmentRefusal(owner, key);
      if (s[h.value] != '[') continue;
      if (!ForEachElement(s, h.value, [&](std::size_t b, std::size_t e) {
            if (s[b] == '"' && IsEnvironmentAddress(DecodeString(s, b, e))) EnvironmentRefusal(owner, key);
          }))
        unreadable = true;
    }
  }

  // A SOCKS inbound's "ip" (the address its UDP answers name) is an
  // address Xray reads as every other.
  void InboundsSocksAddress(const std::vector<Member>& inbound, const std::string& owner) {
    bool socks = false;
    for (const Member& m : inbound)
      if (KeyIs(s, m, "protocol") && IsString(m) && IsSocksProtocol(Text(m))) socks = true;
    if (!socks) return;
    for (const Member& settings : inbound) {
      if (!KeyIs(s, settings, "settings") || s[settings.value] != '{') continue;
      for (const Member& m : Members(settings.value))
        if (KeyIs(s, m, "ip") && IsString(m) && IsEnvironmentAddress(Text(m)))
          EnvironmentRefusal(owner, DecodeString(s, m.key, m.keyEnd));
    }
  }

  // A fallback's or REALITY's destination (`serve`: a fallback, which may
  // also be served by Xray itself).
  void Destination(const std::vector<Member>& members, const std::string& owner, const char* what,
                   bool serve) {
    for (const Member& m : members) {
      const std::vector<uint32_t> key = DecodeString(s, m.key, m.keyEnd);
      const bool dest = FoldsTo(key, "dest") || FoldsTo(key, "target");
      const bool type = FoldsTo(key, "type");
      if (type && IsString(m) && !IsAllowedDestType(Text(m)))
        Refuse(owner, std::string("may not send ") + what + " to a Unix socket (" +
                          KeyText(key, "\"type\"") + ").");
      if (!dest || IsEmpty(m)) continue;
      const bool known = IsString(m) ? IsKnownDestination(Text(m), serve) : IsPortLiteral(m);
      if (!known)
        Refuse(owner, std::string("may send ") + what + " only to a port or a host and port" +
                          (serve ? " or \"serve-ws-none\"" : "") + " (" +
                          KeyText(key, "\"dest\"") + ").");
    }
  }

  // A number written as decimal digits that is a port.
  bool IsPortLiteral(const Member& m) const {
    std::vector<uint32_t> digits(s.begin() + static_cast<std::ptrdiff_t>(m.value),
                                 s.begin() + static_cast<std::ptrdiff_t>(m.valueEnd));
    return IsPortNumber(digits, 0, digits.size());
  }

  // Inside a routing rule, a webhook that Xray calls: by HTTP only.
  void Webhook(const Member& hook, const std::string& owner) {
    if (s[hook.value] != '{') return;
    for (const Member& u : Members(hook.value)) {
      if (!KeyIs(s, u, "url") || IsEmpty(u)) continue;
      if (!IsString(u) || !IsHttpUrl(Text(u)))
        Refuse(owner, "may call a webhook only at an http:// or https:// address (\"webhook\").");
    }
  }

  // Every string below `at` meets the path rules; with `place.proxy` (inside
  // an inbound, an outbound or the top-level transport) the members Xray
  // opens files or Unix sockets by are refused and masterKeyLog is removed.
  // `key` is the member the value belongs to (an array's elements share it).
  void Walk(std::size_t at, const std::vector<uint32_t>& key, const std::string& owner, Place place,
            int depth) {
    if (!refusal.empty() || unreadable || tooDeep) return;
    if (depth > kMaxDepth) {
      tooDeep = true;
      return;
    }
    const char c = s[at];
    if (c == '"') {
      const std::size_t end = xray_json::SkipValue(s, at);
      const std::vector<uint32_t> v = DecodeString(s, at, end);
      if (IsNetworkOrDevicePath(v))
        Refuse(owner, "may not name a network share or device path (" + KeyText(key, "a member") + ").");
      else if (place.assets && IsExtOutsideAssets(v))
        Refuse(owner, "may read rule files only from Xray's own folder (" + KeyText(key, "a member") + ").");
      else if ((NamesAddress(key) || (place.dns && FoldsTo(key, "servers"))) && IsEnvironmentAddress(v))
        EnvironmentRefusal(owner, key);
      else if (NamesPortList(key) && IsEnvironmentPortList(v))
        EnvironmentRefusal(owner, key);
      return;
    }
    if (c == '[') {
      if (!ForEachElement(s, at, [&](std::size_t b, std::size_t) {
            Walk(b, key, owner, place, depth + 1);
          }))
        unreadable = true;
      return;
    }
    if (c != '{') return;
    std::vector<Member> members = Members(at);
    if (unreadable) return;
    std::vector<std::size_t> drop;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const Member& m = members[k];
      const std::vector<uint32_t> name = DecodeString(s, m.key, m.keyEnd);
      if (place.routing && FoldsTo(name, "webhook")) Webhook(m, owner);
      if (place.dns && FoldsTo(name, "hosts")) Hosts(m, owner);
      if (place.proxy) {
        if (FoldsTo(name, "masterkeylog")) {
          drop.push_back(k);
          continue;
        }
        if (FoldsTo(name, "certificatefile") && !IsEmpty(m))
          Refuse(owner, "may not read a certificate from a file (\"certificateFile\"): give it inline "
                        "with \"certificate\".");
        if (FoldsTo(name, "keyfile") && !IsEmpty(m))
          Refuse(owner, "may not read a key from a file (\"keyFile\"): give it inline with \"key\".");
        if (FoldsTo(name, "masquerade") && s[m.value] == '{') {
          for (const Member& t : Members(m.value))
            if (KeyIs(s, t, "type") && !IsEmpty(t) && (!IsString(t) || !IsKnownMasqueradeType(Text(t))))
              Refuse(owner, "may not serve a folder (\"masquerade\" of type \"file\").");
        }
        if (FoldsTo(name, "dssettings") && s[m.value] == '{') {
          for (const Member& p : Members(m.value))
            if (KeyIs(s, p, "path") && !IsEmpty(p))
              Refuse(owner, "may not use a Unix socket (\"dsSettings\").");
        }
        if (FoldsTo(name, "fallbacks") && s[m.value] == '[') {
          if (!ForEachElement(s, m.value, [&](std::size_t b, std::size_t) {
                if (s[b] == '{') Destination(Members(b), owner, "a fallback", true);
              }))
            unreadable = true;
        }
        if (FoldsTo(name, "realitysettings") && s[m.value] == '{')
          Destination(Members(m.value), owner, "REALITY's target", false);
      }
      Walk(m.value, name, owner, place, depth + 1);
    }
    masterKeyLogs += static_cast<int>(drop.size());
    RemoveMembers(members, drop, &edits);
  }

  void Proxies(const Member& list, bool inbounds) {
    if (s[list.value] != '[') return;
    std::size_t index = 0;
    const std::vector<uint32_t> key = DecodeString(s, list.key, list.keyEnd);
    bool read = ForEachElement(s, list.value, [&](std::size_t b, std::size_t) {
      const std::size_t at = index++;
      if (s[b] != '{') {
        Walk(b, key, std::string(inbounds ? "Inbound #" : "Outbound #") + std::to_string(at + 1),
             Place{true, false, false, false}, 1);
        return;
      }
      std::vector<Member> proxy = Members(b);
      const std::string owner = (inbounds ? "Inbound " : "Outbound ") + ProxyName(s, proxy, at);
      if (inbounds && refusal.empty()) {
        for (const Member& m : proxy) {
          if (!KeyIs(s, m, "listen")) continue;
          if (s.compare(m.value, 4, "null") == 0 && m.valueEnd == m.value + 4) continue;
          if (s[m.value] == '"' && AllowedListen(DecodeString(s, m.value, m.valueEnd))) continue;
          refusal = owner + " may listen only on an IP address or localhost.";
          break;
        }
        // The service builds the tunnel itself; Xray's own would be a
        // second adapter with its own routes, outside every guard.
        for (const Member& m : proxy)
          if (KeyIs(s, m, "protocol") && IsString(m) && LowersTo(Text(m), "tun"))
            Refuse(owner, "may not be a tun inbound: the service builds the tunnel itself.");
        InboundsSocksAddress(proxy, owner);
      }
      Walk(b, key, owner, Place{true, false, false, false}, 1);
    });
    if (!read) unreadable = true;
  }

  // Any other top-level member: its strings meet the path rules; the
  // top-level transport (the streamSettings of every proxy in older Xray)
  // meets the proxies' rules too.
  void Other(const Member& t) {
    const std::vector<uint32_t> key = DecodeString(s, t.key, t.keyEnd);
    const std::string owner = "The top-level " + KeyText(key, "member");
    const bool routing = FoldsTo(key, "routing");
    const bool dns = FoldsTo(key, "dns");
    const Place place{FoldsTo(key, "transport"), routing || dns, routing, dns};
    Walk(t.value, key, owner, place, 1);
  }
  void Api(const Member& api) {
    if (s[api.value] != '{') return;
    for (const Member& m : Members(api.value)) {
      if (!KeyIs(s, m, "services") || s[m.value] != '[') continue;
      std::string kept;
      int dropped = 0;
      bool read = ForEachElement(s, m.value, [&](std::size_t b, std::size_t e) {
        if (s[b] == '"' && FoldsTo(DecodeString(s, b, e), "statsservice")) {
          if (!kept.empty()) kept += ",";
          kept.append(s, b, e - b);
        } else {
          ++dropped;
        }
      });
      if (!read) {
        unreadable = true;
        continue;
      }
      if (dropped == 0) continue;
      apiServices += dropped;
      edits.push_back({m.value, m.valueEnd, "[" + kept + "]"});
    }
  }
};

}  // namespace

bool IsAllowedListenAddress(const std::string& text) {
  std::string quoted = "\"" + text + "\"";
  return AllowedListen(DecodeString(quoted, 0, quoted.size()));
}

UnsafeMemberResult RemoveUnsafeXrayMembers(const std::string& text) {
  // Read as Xray reads it: the comments go first (a text that came through
  // the dispatcher has none left, and stays as it is).
  const std::string config = morvane::StripXrayComments(text);
  UnsafeMemberResult result;
  result.config = config;
  const std::size_t top = xray_json::SkipIgnorable(config, 0);
  if (top >= config.size() || config[top] != '{') return result;

  Scan scan{config, {}, 0, 0, {}, false, false};
  std::vector<Member> topMembers = scan.Members(top);
  std::vector<std::size_t> dropTop;
  int geodata = 0, env = 0, metrics = 0;
  for (std::size_t k = 0; k < topMembers.size(); ++k) {
    const Member& t = topMembers[k];
    if (KeyIs(config, t, "geodata")) {
      ++geodata;
      dropTop.push_back(k);
    } else if (KeyIs(config, t, "env")) {
      ++env;
      dropTop.push_back(k);
    } else if (KeyIs(config, t, "metrics")) {
      ++metrics;
      dropTop.push_back(k);
    } else if (KeyIs(config, t, "inbounds")) {
      scan.Proxies(t, true);
    } else if (KeyIs(config, t, "outbounds")) {
      scan.Proxies(t, false);
    } else if (KeyIs(config, t, "api")) {
      scan.Api(t);
      scan.Other(t);
    } else if (KeyIs(config, t, "__morvane_blocked_apps") || KeyIs(config, t, "morvanemeta")) {
      // The engine's own members: it takes them out, and Xray reads no
      // member of these names (a blocked application reaches Xray as a
      // program name only).
    } else {
      scan.Other(t);
    }
  }
  if (scan.tooDeep) {
    result.refusal = "The configuration nests deeper than " + std::to_string(kMaxDepth) + " levels.";
    return result;
  }
  if (scan.unreadable) {
    // Xray reads no more of such a text than we do; what it cannot be shown
    // to hold is not handed on.
    result.refusal = kUnreadableConfiguration;
    return result;
  }
  if (!scan.refusal.empty()) {
    result.refusal = scan.refusal;
    return result;
  }
  RemoveMembers(topMembers, dropTop, &scan.edits);

  if (scan.masterKeyLogs > 0)
    result.log_lines.push_back("service config: removed masterKeyLog (count=" +
                               std::to_string(scan.masterKeyLogs) + ")");
  if (geodata > 0) result.log_lines.push_back("service config: removed top-level geodata");
  if (env > 0) result.log_lines.push_back("service config: removed top-level env");
  if (metrics > 0) result.log_lines.push_back("service config: removed top-level metrics");
  if (scan.apiServices > 0)
    result.log_lines.push_back("service config: removed api services other than StatsService (count=" +
                               std::to_string(scan.apiServices) + ")");
  if (scan.edits.empty()) return result;

  std::sort(scan.edits.begin(), scan.edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(config.size());
  std::size_t from = 0;
  for (const Edit& e : scan.edits) {
    if (e.begin < from) continue;  // inside a range already taken out
    out.append(config, from, e.begin - from);
    out += e.text;
    from = e.end;
  }
  out.append(config, from, npos);
  result.config = std::move(out);
  return result;
}
