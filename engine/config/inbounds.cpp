#include "engine/config/inbounds.h"

namespace morvane::config {

using scan::npos;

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

}  // namespace morvane::config
