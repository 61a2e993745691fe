#include "engine/http/http_head.h"

#include "engine/http/http_chars.h"

namespace morvane::http {

std::string BuildHttpRequest(const std::string& method, const HttpUrl& url,
                             const std::string& userAgent) {
  std::string host = url.host_is_ipv6 ? "[" + url.host + "]" : url.host;
  bool defaultPort = url.port == (url.https ? 443 : 80);
  if (!defaultPort) host += ":" + std::to_string(url.port);
  std::string r = method + " " + url.path + " HTTP/1.1\r\n";
  r += "Host: " + host + "\r\n";
  r += "User-Agent: " + userAgent + "\r\n";
  r += "Accept: */*\r\n";
  r += "Connection: close\r\n\r\n";
  return r;
}

bool ParseResponseHead(const std::string& data, int* status) {
  if (data.find("\r\n\r\n") == std::string::npos) return false;
  int code = 0;
  // "HTTP/x.y NNN ..."
  if (data.compare(0, 5, "HTTP/") == 0) {
    size_t sp = data.find(' ');
    if (sp != std::string::npos && sp + 3 < data.size() && IsDigit(data[sp + 1]) &&
        IsDigit(data[sp + 2]) && IsDigit(data[sp + 3]) &&
        (sp + 4 >= data.size() || data[sp + 4] == ' ' || data[sp + 4] == '\r')) {
      code = (data[sp + 1] - '0') * 100 + (data[sp + 2] - '0') * 10 + (data[sp + 3] - '0');
    }
  }
  if (status) *status = code;
  return true;
}

}  // namespace morvane::http
