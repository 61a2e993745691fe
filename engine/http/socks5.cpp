#include "engine/http/socks5.h"

#include "engine/common/ip_address.h"
#include "engine/http/socket_io.h"

namespace morvane::http {

std::string BuildSocks5Connect(const std::string& host, bool hostIsIpv6, uint16_t port) {
  std::string req = {'\x05', '\x01', '\x00'};
  uint8_t v4[4];
  uint8_t v6[16];
  if (hostIsIpv6) {
    if (!ParseIpv6Address(host, v6)) return {};
    req.push_back('\x04');
    req.append(reinterpret_cast<const char*>(v6), 16);
  } else if (ParseIpv4Address(host, v4)) {
    req.push_back('\x01');
    req.append(reinterpret_cast<const char*>(v4), 4);
  } else {
    if (host.empty() || host.size() > 255) return {};
    req.push_back('\x03');
    req.push_back(static_cast<char>(host.size()));
    req.append(host);
  }
  req.push_back(static_cast<char>((port >> 8) & 0xff));
  req.push_back(static_cast<char>(port & 0xff));
  return req;
}

int Socks5ReplyLength(const std::string& head) {
  if (head.size() < 5) return 0;
  if (head[0] != '\x05' || head[2] != '\x00') return -1;
  switch (head[3]) {
    case '\x01': return 4 + 4 + 2;
    case '\x04': return 4 + 16 + 2;
    case '\x03': return 4 + 1 + static_cast<unsigned char>(head[4]) + 2;
    default: return -1;
  }
}

bool Socks5Connect(SOCKET s, const HttpUrl& url, std::string* error) {
  // Only "no authentication" is offered, so the server's choice cannot call
  // for anything before the CONNECT request: both go in one write, which
  // saves a round trip. A server that refuses the method closes the
  // connection and never reads the request.
  std::string req = BuildSocks5Connect(url.host, url.host_is_ipv6, url.port);
  if (req.empty()) {
    *error = "socks connect send failed";
    return false;
  }
  std::string greetingAndRequest = {'\x05', '\x01', '\x00'};
  greetingAndRequest += req;
  if (!SendAll(s, greetingAndRequest.data(), greetingAndRequest.size())) {
    *error = "socks connect send failed";
    return false;
  }
  // The choice and the first bytes of the reply, which tell its length; no
  // reply is shorter, so nothing past the reply can be read here.
  std::string answer;
  bool complete = RecvExact(s, &answer, 2 + 5);
  if (answer.size() < 2 || answer[0] != '\x05' || answer[1] != '\x00') {
    *error = "socks server refused no-auth";
    return false;
  }
  if (!complete) {
    *error = "socks reply missing";
    return false;
  }
  std::string reply = answer.substr(2);
  if (reply[1] != '\x00') {
    *error = "socks connect refused: " + std::to_string(static_cast<unsigned char>(reply[1]));
    return false;
  }
  int len = Socks5ReplyLength(reply);
  if (len <= 0 || !RecvExact(s, &reply, static_cast<size_t>(len))) {
    *error = "socks reply malformed";
    return false;
  }
  return true;
}

}  // namespace morvane::http
