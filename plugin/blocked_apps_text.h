// The member the plugin adds to a configuration for the applications whose
// traffic goes directly: "__morvane_blocked_apps" with the names as a JSON
// array of strings, first in the object Xray reads. Plain text work, no
// Flutter type, so the configuration fuzz target builds it.
#pragma once

#include <string>
#include <vector>

namespace morvane::plugin {

// The configuration with the member right after its first "{" that Xray
// reads (one inside a comment before the object does not count), followed
// by a comma only when a member follows it. Every double quote and
// backslash of a name is escaped. The text unchanged when `names` is empty
// or the text has no such "{".
std::string InsertBlockedAppsMember(const std::string& config, const std::vector<std::string>& names);

}  // namespace morvane::plugin
