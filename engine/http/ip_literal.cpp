#include "engine/http/ip_literal.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

namespace morvane::http {

bool ParseIpv4(const std::string& s, unsigned char out[4]) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  std::memcpy(out, &a, 4);
  return true;
}

bool ParseIpv6(const std::string& s, unsigned char out[16]) {
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
  std::memcpy(out, &a, 16);
  return true;
}

}  // namespace morvane::http
