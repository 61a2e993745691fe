#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "ipc/vpn_ipc_client.h"

namespace morvane::ipc {
namespace detail {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A signed decimal number at the start of `value`; the first non-digit ends it.
bool ReadLeadingInt64(const std::string& value, std::int64_t* out) {
  if (value.empty()) return false;
  const char* begin = value.c_str();
  if (IsBlank(*begin)) return false;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  *out = static_cast<std::int64_t>(n);
  return true;
}

}  // namespace

bool ParseStatusResponse(const std::string& reply, StatusPayload* out, std::string* error) {
  if (reply.size() < 2 || reply.compare(0, 2, "OK") != 0) {
    if (error) *error = reply;
    return false;
  }
  StatusPayload parsed;
  std::size_t i = 2;
  while (i < reply.size()) {
    while (i < reply.size() && IsBlank(reply[i])) ++i;
    std::size_t start = i;
    while (i < reply.size() && !IsBlank(reply[i])) ++i;
    if (start == i) break;
    const std::string token = reply.substr(start, i - start);
    const std::size_t eq = token.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = token.substr(0, eq);
    const std::string value = token.substr(eq + 1);
    if (key == "running") {
      parsed.running = value == "1";
    } else if (key == "tunnel") {
      parsed.tunnel = value == "1";
    } else if (key == "up" || key == "down") {
      std::int64_t n = 0;
      if (ReadLeadingInt64(value, &n)) (key == "up" ? parsed.up : parsed.down) = n;
    }
  }
  if (out) *out = parsed;
  return true;
}

bool PingFailureMeansDeadPipe(RequestFailure failure) {
  switch (failure) {
    case RequestFailure::NotResponding:
    case RequestFailure::TimedOut:
      return true;
    case RequestFailure::None:
    case RequestFailure::Busy:
    case RequestFailure::ConnectFailed:
    case RequestFailure::Untrusted:
    case RequestFailure::Transport:
    case RequestFailure::Refused:
    case RequestFailure::InstanceBusy:
      return false;
  }
  return false;
}

RequestFailure TransferFailureKind(unsigned long lastError) {
  return lastError == WAIT_TIMEOUT ? RequestFailure::TimedOut : RequestFailure::Transport;
}

}  // namespace detail

bool VpnIpcClient::ParseStatusResponse(const std::string& reply, StatusPayload* out,
                                       std::string* error) {
  return detail::ParseStatusResponse(reply, out, error);
}

}  // namespace morvane::ipc
