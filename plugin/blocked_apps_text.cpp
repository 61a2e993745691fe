#include "plugin/blocked_apps_text.h"

#include "engine/config/comments.h"

namespace morvane::plugin {

std::string InsertBlockedAppsMember(const std::string& config, const std::vector<std::string>& names) {
  if (names.empty()) return config;
  std::string member = "\"__morvane_blocked_apps\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) member += ",";
    member += "\"";
    for (char c : names[i]) {
      if (c == '"' || c == '\\') member += '\\';
      member += c;
    }
    member += "\"";
  }
  member += "]";
  // Positions in the text Xray reads, mapped back to the text as written.
  std::vector<size_t> from;
  const std::string read = morvane::StripXrayComments(config, &from);
  const size_t brace = read.find('{');
  if (brace == std::string::npos) return config;
  size_t next = brace + 1;
  while (next < read.size() && (read[next] == ' ' || read[next] == '\t' || read[next] == '\r' || read[next] == '\n')) {
    ++next;
  }
  // An empty object keeps no comma after its only member.
  if (next >= read.size() || read[next] != '}') member += ",";
  std::string out = config;
  out.insert(from[brace] + 1, member);
  return out;
}

}  // namespace morvane::plugin
