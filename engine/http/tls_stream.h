// TLS for the HTTP client's https requests: a client stream through Schannel
// over a socket that is already connected (directly or through SOCKS5).
#pragma once

#include <winsock2.h>
#include <windows.h>
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <security.h>
#include <sspi.h>

#include <string>

namespace morvane::http {

// A TLS client stream over a connected socket, through Schannel.
class TlsStream {
 public:
  explicit TlsStream(SOCKET s) : s_(s) {}
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The handshake for `host`, whose certificate Schannel checks; `error`
  // says why it failed.
  bool Handshake(const std::string& host, std::string* error);

  // Encrypts and sends all of `plain`.
  bool Send(const std::string& plain);

  // Appends decrypted bytes; false on error or end of stream.
  bool RecvSomePlain(std::string* into);

 private:
  SOCKET s_;
  CredHandle cred_{};
  CtxtHandle context_{};
  bool haveCred_ = false;
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string pending_;
};

}  // namespace morvane::http
