#include "engine/http/socks_http.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/common/text.h"

namespace morvane::http {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Bytes allowed in a request line and a Host header: printable ASCII, no blank.
bool PrintableNoBlank(const std::string& s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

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
    unsigned char tmp[16];
    if (!ParseIpv6(u.host, tmp)) return false;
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

std::string BuildSocks5Connect(const std::string& host, bool hostIsIpv6, uint16_t port) {
  std::string req = {'\x05', '\x01', '\x00'};
  unsigned char v4[4];
  unsigned char v6[16];
  if (hostIsIpv6) {
    if (!ParseIpv6(host, v6)) return {};
    req.push_back('\x04');
    req.append(reinterpret_cast<const char*>(v6), 16);
  } else if (ParseIpv4(host, v4)) {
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

namespace {

constexpr size_t kMaxHead = 64 * 1024;

class WinsockScope {
 public:
  WinsockScope() { ok_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~WinsockScope() {
    if (ok_) WSACleanup();
  }
  bool ok() const { return ok_; }

 private:
  WSADATA data_{};
  bool ok_ = false;
};

class Socket {
 public:
  Socket() = default;
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  void reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = s;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Connects with a time-out, then sets the send and receive time-outs.
bool ConnectWithTimeout(Socket& sock, const sockaddr* addr, int addrLen, uint32_t timeoutMs,
                        std::string* error) {
  sock.reset(socket(addr->sa_family, SOCK_STREAM, IPPROTO_TCP));
  if (sock.get() == INVALID_SOCKET) {
    *error = "socket failed: " + std::to_string(WSAGetLastError());
    return false;
  }
  u_long nonBlocking = 1;
  ioctlsocket(sock.get(), FIONBIO, &nonBlocking);
  if (connect(sock.get(), addr, addrLen) != 0) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      *error = "connect failed: " + std::to_string(e);
      return false;
    }
    fd_set wr;
    fd_set ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(sock.get(), &wr);
    FD_SET(sock.get(), &ex);
    timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000)};
    int n = select(0, nullptr, &wr, &ex, &tv);
    if (n <= 0 || FD_ISSET(sock.get(), &ex)) {
      *error = n == 0 ? "connect timed out" : "connect failed";
      return false;
    }
    int soError = 0;
    int len = sizeof(soError);
    getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
    if (soError != 0) {
      *error = "connect failed: " + std::to_string(soError);
      return false;
    }
  }
  nonBlocking = 0;
  ioctlsocket(sock.get(), FIONBIO, &nonBlocking);
  DWORD t = timeoutMs;
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof(t));
  setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof(t));
  BOOL noDelay = TRUE;
  setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
             sizeof(noDelay));
  return true;
}

bool SendAll(SOCKET s, const char* data, size_t len) {
  while (len > 0) {
    int n = send(s, data, static_cast<int>(len), 0);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Appends what one recv gives; false on error, time-out or end of stream.
bool RecvSome(SOCKET s, std::string* into) {
  char buf[8192];
  int n = recv(s, buf, sizeof(buf), 0);
  if (n <= 0) return false;
  into->append(buf, static_cast<size_t>(n));
  return true;
}

bool RecvExact(SOCKET s, std::string* into, size_t total) {
  while (into->size() < total) {
    char buf[512];
    size_t want = total - into->size();
    if (want > sizeof(buf)) want = sizeof(buf);
    int n = recv(s, buf, static_cast<int>(want), 0);
    if (n <= 0) return false;
    into->append(buf, static_cast<size_t>(n));
  }
  return true;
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

// A TLS client stream over a connected socket, through Schannel.
class TlsStream {
 public:
  explicit TlsStream(SOCKET s) : s_(s) {}
  ~TlsStream() {
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCred_) FreeCredentialsHandle(&cred_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool Handshake(const std::string& host, std::string* error) {
    SCHANNEL_CRED sc{};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    sc.dwFlags = SCH_CRED_AUTO_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry{};
    SECURITY_STATUS st = AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &sc,
        nullptr, nullptr, &cred_, &expiry);
    if (st != SEC_E_OK) {
      *error = "tls credentials failed: " + std::to_string(static_cast<unsigned long>(st));
      return false;
    }
    haveCred_ = true;
    std::wstring target = Utf8ToWide(host);
    const DWORD flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                        ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                        ISC_REQ_EXTENDED_ERROR;
    std::string incoming;
    bool first = true;
    for (;;) {
      SecBuffer inBufs[2] = {};
      inBufs[0].BufferType = SECBUFFER_TOKEN;
      inBufs[0].pvBuffer = incoming.empty() ? nullptr : &incoming[0];
      inBufs[0].cbBuffer = static_cast<unsigned long>(incoming.size());
      inBufs[1].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
      SecBuffer outBuf{};
      outBuf.BufferType = SECBUFFER_TOKEN;
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
      DWORD outFlags = 0;
      st = InitializeSecurityContextW(&cred_, first ? nullptr : &context_,
                                      const_cast<wchar_t*>(target.c_str()), flags, 0, 0,
                                      first ? nullptr : &inDesc, 0, &context_, &outDesc,
                                      &outFlags, &expiry);
      if (first && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED ||
                    st == SEC_E_INCOMPLETE_MESSAGE)) {
        haveContext_ = true;
      }
      first = false;
      if (outBuf.cbBuffer != 0 && outBuf.pvBuffer != nullptr) {
        bool sent = SendAll(s_, static_cast<const char*>(outBuf.pvBuffer), outBuf.cbBuffer);
        FreeContextBuffer(outBuf.pvBuffer);
        if (!sent) {
          *error = "tls handshake send failed";
          return false;
        }
      }
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (!RecvSome(s_, &incoming)) {
          *error = "tls handshake receive failed";
          return false;
        }
        continue;
      }
      if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) {
        // Keep what the call did not consume.
        std::string extra;
        if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0 &&
            inBufs[1].cbBuffer <= incoming.size()) {
          extra = incoming.substr(incoming.size() - inBufs[1].cbBuffer);
        }
        incoming.swap(extra);
        if (st == SEC_E_OK) break;
        if (incoming.empty() && !RecvSome(s_, &incoming)) {
          *error = "tls handshake receive failed";
          return false;
        }
        continue;
      }
      *error = "tls handshake failed: " + std::to_string(static_cast<unsigned long>(st));
      return false;
    }
    pending_ = incoming;
    st = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (st != SEC_E_OK) {
      *error = "tls stream sizes failed";
      return false;
    }
    return true;
  }

  bool Send(const std::string& plain) {
    size_t off = 0;
    while (off < plain.size()) {
      size_t chunk = plain.size() - off;
      if (chunk > sizes_.cbMaximumMessage) chunk = sizes_.cbMaximumMessage;
      std::vector<char> msg(sizes_.cbHeader + chunk + sizes_.cbTrailer);
      std::memcpy(msg.data() + sizes_.cbHeader, plain.data() + off, chunk);
      SecBuffer bufs[4] = {};
      bufs[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, msg.data()};
      bufs[1] = {static_cast<unsigned long>(chunk), SECBUFFER_DATA, msg.data() + sizes_.cbHeader};
      bufs[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER,
                 msg.data() + sizes_.cbHeader + chunk};
      bufs[3].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
      if (EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) return false;
      if (!SendAll(s_, msg.data(), bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer)) {
        return false;
      }
      off += chunk;
    }
    return true;
  }

  // Appends decrypted bytes; false on error or end of stream.
  bool RecvSomePlain(std::string* into) {
    for (;;) {
      if (!pending_.empty()) {
        SecBuffer bufs[4] = {};
        bufs[0].BufferType = SECBUFFER_DATA;
        bufs[0].pvBuffer = &pending_[0];
        bufs[0].cbBuffer = static_cast<unsigned long>(pending_.size());
        bufs[1].BufferType = SECBUFFER_EMPTY;
        bufs[2].BufferType = SECBUFFER_EMPTY;
        bufs[3].BufferType = SECBUFFER_EMPTY;
        SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
        SECURITY_STATUS st = DecryptMessage(&context_, &desc, 0, nullptr);
        if (st == SEC_E_OK) {
          std::string extra;
          bool gotData = false;
          for (SecBuffer& b : bufs) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
              into->append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
              gotData = true;
            } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
              extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
            }
          }
          pending_.swap(extra);
          if (gotData) return true;
          continue;
        }
        if (st == SEC_I_CONTEXT_EXPIRED) return false;
        if (st != SEC_E_INCOMPLETE_MESSAGE) return false;
      }
      if (!RecvSome(s_, &pending_)) return false;
    }
  }

 private:
  SOCKET s_;
  CredHandle cred_{};
  CtxtHandle context_{};
  bool haveCred_ = false;
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string pending_;
};

bool ResolveDirect(const HttpUrl& url, sockaddr_storage* addr, int* len, std::string* error) {
  // Address literals need no resolver round trip.
  unsigned char raw[16];
  if (!url.host_is_ipv6 && ParseIpv4(url.host, raw)) {
    auto* in = reinterpret_cast<sockaddr_in*>(addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(url.port);
    std::memcpy(&in->sin_addr, raw, 4);
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (url.host_is_ipv6 && ParseIpv6(url.host, raw)) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(url.port);
    std::memcpy(&in6->sin6_addr, raw, 16);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string port = std::to_string(url.port);
  if (getaddrinfo(url.host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    *error = "resolve failed";
    return false;
  }
  std::memcpy(addr, res->ai_addr, res->ai_addrlen);
  *len = static_cast<int>(res->ai_addrlen);
  freeaddrinfo(res);
  return true;
}

HttpResult SendHttpRequestImpl(const HttpRequestOptions& options) {
  HttpResult result;
  HttpUrl url;
  if (!ParseHttpUrl(options.url, &url)) {
    result.error = "unsupported URL";
    return result;
  }
  if (options.method.empty() || !PrintableNoBlank(options.method) ||
      options.user_agent.find_first_of("\r\n") != std::string::npos) {
    result.error = "bad request parameters";
    return result;
  }
  WinsockScope winsock;
  if (!winsock.ok()) {
    result.error = "winsock unavailable";
    return result;
  }

  sockaddr_storage target{};
  int targetLen = 0;
  if (options.socks_port != 0) {
    auto* in = reinterpret_cast<sockaddr_in*>(&target);
    in->sin_family = AF_INET;
    in->sin_port = htons(options.socks_port);
    inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
    targetLen = sizeof(sockaddr_in);
  }

  auto start = std::chrono::steady_clock::now();
  if (options.socks_port == 0 && !ResolveDirect(url, &target, &targetLen, &result.error)) {
    return result;
  }
  Socket sock;
  if (!ConnectWithTimeout(sock, reinterpret_cast<const sockaddr*>(&target), targetLen,
                          options.timeout_ms, &result.error)) {
    return result;
  }
  if (options.socks_port != 0 && !Socks5Connect(sock.get(), url, &result.error)) {
    return result;
  }

  std::string request = BuildHttpRequest(options.method, url, options.user_agent);
  std::string head;
  int status = 0;
  if (url.https) {
    TlsStream tls(sock.get());
    if (!tls.Handshake(url.host, &result.error)) return result;
    if (!tls.Send(request)) {
      result.error = "send failed";
      return result;
    }
    while (!ParseResponseHead(head, &status)) {
      if (head.size() > kMaxHead || !tls.RecvSomePlain(&head)) {
        result.error = "no response";
        return result;
      }
    }
  } else {
    if (!SendAll(sock.get(), request.data(), request.size())) {
      result.error = "send failed";
      return result;
    }
    while (!ParseResponseHead(head, &status)) {
      if (head.size() > kMaxHead || !RecvSome(sock.get(), &head)) {
        result.error = "no response";
        return result;
      }
    }
  }
  auto end = std::chrono::steady_clock::now();
  result.ok = true;
  result.status = status;
  result.elapsed_us =
      std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  return result;
}

}  // namespace

HttpResult SendHttpRequest(const HttpRequestOptions& options) {
  try {
    return SendHttpRequestImpl(options);
  } catch (...) {
    HttpResult r;
    r.error = "internal error";
    return r;
  }
}

}  // namespace morvane::http
