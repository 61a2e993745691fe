#include "ipc/pipe_protocol.h"

#include <sstream>

namespace morvane::ipc {

StatusPayload::StatusPayload() : running(false), tunnel(false), up(0), down(0) {}

void EncodeU32(std::uint32_t value, unsigned char out[4]) {
  out[0] = static_cast<unsigned char>(value & 0xFF);
  out[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
  out[2] = static_cast<unsigned char>((value >> 16) & 0xFF);
  out[3] = static_cast<unsigned char>((value >> 24) & 0xFF);
}

std::uint32_t DecodeU32(const unsigned char in[4]) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

std::string FormatStatusReply(const StatusPayload& status) {
  std::ostringstream out;
  out << "OK running=" << (status.running ? 1 : 0) << " tunnel=" << (status.tunnel ? 1 : 0)
      << " up=" << status.up << " down=" << status.down;
  return out.str();
}

std::string BuildStartPayload(const std::string& config, bool proxyOnly) {
  std::string payload;
  payload.reserve(config.size() + 2);
  payload.push_back(proxyOnly ? '1' : '0');
  payload.push_back('\n');
  payload += config;
  return payload;
}

bool ParseStartPayload(const std::string& payload, bool* proxyOnly, std::string* config) {
  if (payload.empty()) return false;
  if (proxyOnly) *proxyOnly = payload[0] == '1';
  if (config) *config = payload.size() > 2 ? payload.substr(2) : std::string();
  return true;
}

}  // namespace morvane::ipc
