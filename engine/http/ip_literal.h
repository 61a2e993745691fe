// Address literals of the HTTP client: a host that is an IPv4 or IPv6
// address, read into its bytes in network order.
#pragma once

#include <string>

namespace morvane::http {

bool ParseIpv4(const std::string& s, unsigned char out[4]);
bool ParseIpv6(const std::string& s, unsigned char out[16]);

}  // namespace morvane::http
