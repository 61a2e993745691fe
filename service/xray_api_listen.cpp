#include "service/xray_api_listen.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/config/api_address.h"
#include "service/xray_json_reader.h"

namespace {

constexpr char kRefusal[] =
    "api.listen may be only a loopback address or localhost with a port, such as 127.0.0.1:10085.";

// A listen value Xray takes for no listen at all (null, an empty string), or
// one the rule allows.
bool ListenAllowed(const std::string& s, const xray_json::Member& m) {
  if (m.valueEnd == m.value + 4 && s.compare(m.value, 4, "null") == 0) return true;
  if (s[m.value] != '"') return false;
  std::string text;
  for (uint32_t c : xray_json::DecodeString(s, m.value, m.valueEnd)) {
    if (c == 0 || c > 0x7E) return false;
    text.push_back(static_cast<char>(c));
  }
  return text.empty() || morvane::IsLoopbackApiListen(text);
}

}  // namespace

std::string ApiListenRefusal(const std::string& s) {
  const std::size_t top = xray_json::SkipIgnorable(s, 0);
  if (top >= s.size() || s[top] != '{') return "";
  std::vector<xray_json::Member> members;
  if (!xray_json::ReadMembers(s, top, &members)) return xray_json::kUnreadableConfiguration;
  for (const xray_json::Member& api : members) {
    if (!xray_json::KeyIs(s, api, "api") || s[api.value] != '{') continue;
    std::vector<xray_json::Member> inner;
    if (!xray_json::ReadMembers(s, api.value, &inner)) return xray_json::kUnreadableConfiguration;
    for (const xray_json::Member& m : inner) {
      if (xray_json::KeyIs(s, m, "listen") && !ListenAllowed(s, m)) return kRefusal;
    }
  }
  return "";
}
