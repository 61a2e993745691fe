// Wire protocol of "\\.\pipe\MorvaneTunnel": one request and one reply per
// connection. Every integer on the wire is an unsigned 32-bit little-endian
// number; a message is its length followed by that many bytes.
#pragma once

#include <cstdint>
#include <string>

namespace morvane::ipc {

inline constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\MorvaneTunnel";
inline constexpr wchar_t kServiceName[] = L"MorvaneTunnel";

// Largest message body either end accepts.
inline constexpr std::uint32_t kMaxMessageLength = 0x1000000;

// What a client's first read of a reply asks for: the length word and up
// to 64 KiB of text. The service's replies are far shorter (fixed texts, the
// status line, start refusals of a few hundred bytes at most), so each one
// arrives in that single read.
inline constexpr unsigned long kReplyReadBytes = 4 + 0x10000;

// What the server allows for each write of the reply (and, in the message
// reader without a time-out argument, for one whole message).
inline constexpr unsigned long kServerTransferTimeoutMs = 8000;

// What the server allows from the connect: the command word in all, and the
// whole request (command word, length and payload) in all.
inline constexpr unsigned long kServerCommandTimeoutMs = 1500;
inline constexpr unsigned long kServerRequestTimeoutMs = 8000;

// How long the server waits, after its reply, for the client to close.
inline constexpr unsigned long kServerCloseWaitMs = 1000;
// Extra wait for a transfer that was cancelled after its time-out.
inline constexpr unsigned long kCancelGraceMs = 5000;

enum class Command : std::uint32_t {
  Ping = 1,
  Start = 2,
  Stop = 3,
  Status = 4,
};

// The status reply as a record.
struct StatusPayload {
  StatusPayload();
  bool running;
  bool tunnel;
  std::int64_t up;
  std::int64_t down;
};

// 32-bit little-endian words, independent of the host's byte order.
void EncodeU32(std::uint32_t value, unsigned char out[4]);
std::uint32_t DecodeU32(const unsigned char in[4]);

// "OK running=<0|1> tunnel=<0|1> up=<n> down=<n>".
std::string FormatStatusReply(const StatusPayload& status);

// Start payload: the proxy-only flag byte ("1" proxy mode, "0" VPN mode),
// a line feed, then the configuration text unchanged.
std::string BuildStartPayload(const std::string& config, bool proxyOnly);

// The server's reading of a start payload: proxy mode exactly when byte 0 is
// "1"; byte 1 is not looked at; the configuration is everything from offset 2
// (empty when the payload is 2 bytes or shorter). False for an empty payload.
bool ParseStartPayload(const std::string& payload, bool* proxyOnly, std::string* config);

}  // namespace morvane::ipc
