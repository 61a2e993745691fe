#include "engine/http/http_url.h"

#include "engine/common/ip_address.h"
#include "engine/http/http_chars.h"

namespace morvane::http {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool ParseHttpUrl(const std::string& url, HttpUrl* out) {
  if (!out) return false;
  HttpUrl u;
  size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = Lower(url.substr(0, sep));
  if (scheme == "https") {
    u.https = true;
  } else if (scheme != "http") {
    return false;
  }
  size_t authStart = sep + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = url.size();
  std::string authority = url.substr(authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return false;

  std::string portText;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    u.host = authority.substr(1, close - 1);
    u.host_is_ipv6 = true;
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
    }
    if (!IsIpv6Address(u.host)) return false;
  } else {
    size_t colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty() || !PrintableNoBlank(u.host)) return false;
  if (!u.host_is_ipv6 && u.host.find_first_of("[]") != std::string::npos) return false;

  unsigned long port = 0;
  if (!portText.empty()) {
    if (portText.size() > 5) return false;
    for (char c : portText) {
      if (!IsDigit(c)) return false;
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port > 65535) return false;
  }
  u.port = port != 0 ? static_cast<uint16_t>(port) : static_cast<uint16_t>(u.https ? 443 : 80);

  std::string rest = url.substr(authEnd);
  size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.erase(hash);
  if (rest.empty()) {
    rest = "/";
  } else if (rest[0] == '?') {
    rest.insert(0, "/");
  }
  if (!PrintableNoBlank(rest)) return false;
  u.path = rest;
  *out = u;
  return true;
}

}  // namespace morvane::http
