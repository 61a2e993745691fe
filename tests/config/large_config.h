// Configurations of a chosen size, shaped like real ones: a VLESS outbound,
// socks and http inbounds, a DNS section and a long list of routing rules,
// with the socks inbound's port far behind its tag.
#pragma once

#include <cstddef>
#include <string>

namespace morvane::test {

// About `bytes` long (never shorter); valid JSON with both meta members.
std::string MakeLargeConfig(size_t bytes);

}  // namespace morvane::test
