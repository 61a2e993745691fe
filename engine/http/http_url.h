// The http and https URLs the HTTP client takes, split into what the
// connection and the request need.
#pragma once

#include <cstdint>
#include <string>

namespace morvane::http {

struct HttpUrl {
  bool https = false;
  std::string host;       // name or address, without brackets
  bool host_is_ipv6 = false;
  uint16_t port = 0;      // the URL's port, or 443/80 when it gives none (or 0)
  std::string path;       // path and query, "/" at least
};

// Splits an http or https URL. False for another scheme, an empty or
// malformed host, a bad port, or bytes that cannot travel in a request line
// or Host header (controls, blanks, non-ASCII).
bool ParseHttpUrl(const std::string& url, HttpUrl* out);

}  // namespace morvane::http
