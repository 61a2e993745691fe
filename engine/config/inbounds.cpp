#include "engine/config/inbounds.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "engine/config/api_address.h"
#include "engine/config/ports.h"

namespace morvane::config {

using scan::npos;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next character of a raw JSON string text at `*i`, escapes and UTF-8
// decoded, as Go lower-cases it when that lands in ASCII; 0 for anything
// else (no ASCII word holds it).
char NextLowered(std::string_view raw, size_t* i) {
  const unsigned char c = static_cast<unsigned char>(raw[*i]);
  uint32_t cp = 0;
  if (c == '\\' && *i + 1 < raw.size()) {
    const char e = raw[*i + 1];
    if (e != 'u') {
      *i += 2;
      return e == '"' || e == '\\' || e == '/' ? e : 0;
    }
    if (*i + 6 > raw.size()) {
      *i = raw.size();
      return 0;
    }
    for (size_t k = 2; k < 6; ++k) {
      const int h = HexValue(raw[*i + k]);
      if (h < 0) {
        *i = raw.size();
        return 0;
      }
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    *i += 6;
  } else if (c < 0x80) {
    *i += 1;
    cp = c;
  } else if (raw.compare(*i, 2, "\xC4\xB0") == 0) {
    *i += 2;
    cp = 0x130;
  } else if (raw.compare(*i, 3, "\xE2\x84\xAA") == 0) {
    *i += 3;
    cp = 0x212A;
  } else {
    *i += 1;
    return 0;
  }
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  if (cp == 0x130) return 'i';
  if (cp == 0x212A) return 'k';
  return cp > 0 && cp < 0x80 ? static_cast<char>(cp) : 0;
}

}  // namespace

bool ProtocolIs(std::string_view raw, std::string_view word) {
  size_t i = 0, k = 0;
  while (i < raw.size()) {
    const char c = NextLowered(raw, &i);
    if (c == 0 || k >= word.size() || c != word[k]) return false;
    ++k;
  }
  return k == word.size();
}

InboundKind KindOfProtocol(std::string_view raw) {
  if (ProtocolIs(raw, "socks") || ProtocolIs(raw, "mixed")) return InboundKind::kSocks;
  if (ProtocolIs(raw, "dokodemo-door") || ProtocolIs(raw, "tunnel")) return InboundKind::kDokodemo;
  return InboundKind::kOther;
}

bool Inbound::PortIsDigits(std::string_view s) const {
  if (!HasPort() || portEnd <= portBegin) return false;
  for (size_t i = portBegin; i < portEnd; ++i) {
    if (!scan::IsDigit(s[i])) return false;
  }
  return true;
}

size_t InboundsArray(std::string_view s) {
  scan::Member m;
  if (!scan::FindTopLevelMember(s, "inbounds", &m) || s[m.value] != '[') return npos;
  return m.value;
}

bool ReadInbound(std::string_view s, size_t open, size_t end, Inbound* out) {
  if (open >= s.size() || s[open] != '{') return false;
  Inbound in;
  in.open = open;
  in.end = end;
  scan::ForEachMember(s, open, [&](const scan::Member& m) {
    std::string_view key = m.Key(s);
    std::string_view text;
    if (key == "tag" && in.tagKey == npos) {
      in.tagKey = m.key;
      if (scan::StringInner(s, m.value, m.valueEnd, &text)) in.tag = text;
    } else if (key == "protocol" && in.protocolKey == npos) {
      in.protocolKey = m.key;
      if (scan::StringInner(s, m.value, m.valueEnd, &text)) in.protocol = text;
    } else if (key == "port" && in.portKey == npos) {
      in.portKey = m.key;
      in.portBegin = m.value;
      in.portEnd = m.valueEnd;
      // Xray takes a port written as a string too: "10808" is the number
      // (its digits are the port text, the quotes stay around them); a
      // range, a list or an "env:" name is no single port.
      if (scan::StringInner(s, m.value, m.valueEnd, &text) && !text.empty() &&
          scan::MatchDigits(text, 0) == text.size()) {
        in.portBegin = m.value + 1;
        in.portEnd = m.valueEnd - 1;
      }
    } else if (key == "listen" && in.listenBegin == in.listenEnd) {
      in.listenBegin = m.value;
      in.listenEnd = m.valueEnd;
    }
    return false;
  });
  *out = in;
  return true;
}

bool FindApiListen(std::string_view s, std::string_view* listen) {
  scan::Member api, m;
  std::string_view text;
  if (!scan::FindTopLevelMemberNoCase(s, "api", &api) || s[api.value] != '{') return false;
  if (!scan::FindDirectMember(s, api.value, "listen", &m) || !scan::StringInner(s, m.value, m.valueEnd, &text) ||
      text.empty()) {
    return false;
  }
  *listen = text;
  return true;
}

std::string_view ApiInboundTag(std::string_view s) {
  scan::Member api;
  if (!scan::FindTopLevelMemberNoCase(s, "api", &api)) return "api";
  std::string_view listen, tag;
  scan::Member m;
  if (s[api.value] != '{' || FindApiListen(s, &listen) || !scan::FindDirectMember(s, api.value, "tag", &m) ||
      !scan::StringInner(s, m.value, m.valueEnd, &tag)) {
    return {};
  }
  return tag;
}

ServedApi FindServedApi(std::string_view s) {
  ServedApi r;
  scan::Member api, m;
  std::string_view tag;
  if (!scan::FindTopLevelMemberNoCase(s, "api", &api) || s[api.value] != '{') return r;
  if (FindApiListen(s, &r.listen)) {
    r.atListen = true;
    return r;
  }
  if (!scan::FindDirectMember(s, api.value, "tag", &m) || !scan::StringInner(s, m.value, m.valueEnd, &tag) ||
      tag.empty()) {
    return r;
  }
  // For each inbound tag, the outbound of the first rule that names it: one
  // pass over the rules, one over the inbounds.
  std::unordered_map<std::string_view, std::string_view> firstRule;
  scan::Member routing, rules;
  if (scan::FindTopLevelMemberNoCase(s, "routing", &routing) && s[routing.value] == '{' &&
      scan::FindDirectMember(s, routing.value, "rules", &rules) && s[rules.value] == '[') {
    scan::ForEachElement(s, rules.value, [&](size_t b, size_t) {
      if (s[b] != '{') return false;
      scan::Member in, out;
      std::string_view outbound, name;
      if (!scan::FindDirectMember(s, b, "inboundTag", &in)) return false;
      if (scan::FindDirectMember(s, b, "outboundTag", &out)) scan::StringInner(s, out.value, out.valueEnd, &outbound);
      if (scan::StringInner(s, in.value, in.valueEnd, &name)) {
        firstRule.emplace(name, outbound);
      } else if (s[in.value] == '[') {
        scan::ForEachElement(s, in.value, [&](size_t eb, size_t ee) {
          if (scan::StringInner(s, eb, ee, &name)) firstRule.emplace(name, outbound);
          return false;
        });
      }
      return false;
    });
  }
  if (firstRule.empty()) return r;
  ForEachInbound(s, [&](const Inbound& in) {
    if (in.Kind() != InboundKind::kDokodemo || in.tag.empty()) return false;
    auto it = firstRule.find(in.tag);
    if (it == firstRule.end() || it->second != tag) return false;
    r.viaInbound = true;
    r.inbound = in;
    return true;
  });
  return r;
}

bool ListenPortDigits(std::string_view listen, size_t* begin, size_t* end) {
  const size_t colon = listen.rfind(':');
  if (colon == npos || colon + 1 >= listen.size()) return false;
  // An address Xray can listen on, with its port: no socket path, no name.
  if (!ParseApiEndpoint(listen)) return false;
  *begin = colon + 1;
  *end = listen.size();
  return true;
}

bool ListHasTag(std::string_view s, std::string_view list, std::string_view tag) {
  scan::Member l;
  if (!scan::FindTopLevelMember(s, list, &l) || s[l.value] != '[') return false;
  return scan::ForEachElement(s, l.value, [&](size_t b, size_t) {
    scan::Member m;
    std::string_view text;
    return s[b] == '{' && scan::FindDirectMember(s, b, "tag", &m) && scan::StringInner(s, m.value, m.valueEnd, &text) &&
           text == tag;
  });
}

namespace {

// One number, or a range "a-b", of a port text.
void AddPortPart(std::string_view part, std::vector<PortRange>* out) {
  size_t b = scan::SkipSpace(part, 0), e = part.size();
  while (e > b && scan::IsSpace(part[e - 1])) --e;
  part = part.substr(b, e - b);
  const size_t dash = part.find('-');
  uint16_t lo = 0, hi = 0;
  if (!ParsePort(std::string(part.substr(0, dash)), &lo)) return;
  hi = lo;
  if (dash != npos && !ParsePort(std::string(part.substr(dash + 1)), &hi)) return;
  if (hi < lo) return;
  out->push_back({lo, hi});
}

}  // namespace

std::vector<PortRange> NamedInboundPorts(std::string_view s) {
  std::vector<PortRange> ranges;
  ForEachInbound(s, [&](const Inbound& in) {
    if (!in.HasPort()) return false;
    std::string_view text = in.PortText(s);
    std::string_view inner;
    if (scan::StringInner(s, in.portBegin, in.portEnd, &inner)) text = inner;
    size_t from = 0;
    while (from <= text.size()) {
      size_t comma = text.find(',', from);
      if (comma == npos) comma = text.size();
      AddPortPart(text.substr(from, comma - from), &ranges);
      from = comma + 1;
    }
    return false;
  });
  std::sort(ranges.begin(), ranges.end(), [](const PortRange& x, const PortRange& y) { return x.first < y.first; });
  return ranges;
}

std::vector<PortRange> NamedListeningPorts(std::string_view s) {
  std::vector<PortRange> ranges = NamedInboundPorts(s);
  std::string_view listen;
  size_t b = 0, e = 0;
  uint16_t port = 0;
  if (FindApiListen(s, &listen) && ListenPortDigits(listen, &b, &e) &&
      ParsePort(std::string(listen.substr(b, e - b)), &port)) {
    ranges.push_back({port, port});
    std::sort(ranges.begin(), ranges.end(), [](const PortRange& x, const PortRange& y) { return x.first < y.first; });
  }
  return ranges;
}

std::vector<bool> PortBitmap(const std::vector<PortRange>& ranges) {
  std::vector<bool> named(65536, false);
  // The ranges come sorted by their first port: each port is set once,
  // however many ranges overlap.
  uint32_t next = 0;
  for (const PortRange& r : ranges) {
    for (uint32_t p = std::max<uint32_t>(next, r.first); p <= r.last; ++p) named[p] = true;
    next = std::max<uint32_t>(next, static_cast<uint32_t>(r.last) + 1);
  }
  return named;
}

bool RangesName(const std::vector<PortRange>& ranges, uint16_t port) {
  for (const PortRange& r : ranges) {
    if (port >= r.first && port <= r.last) return true;
  }
  return false;
}

uint16_t FirstUnnamedPort(const std::vector<PortRange>& ranges, uint16_t from) {
  uint32_t p = from;
  for (const PortRange& r : ranges) {
    if (r.first > p) break;
    if (r.last >= p) p = static_cast<uint32_t>(r.last) + 1;
  }
  return p > 65535 ? 0 : static_cast<uint16_t>(p);
}

}  // namespace morvane::config
