#include "tests/fakes/http_server/loopback_http_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "tests/fakes/threads/spare_threads.h"

namespace morvane::test {

LoopbackHttpServer::LoopbackHttpServer(int status, int delayMs, std::string body)
    : status_(status), delay_ms_(delayMs), body_(std::move(body)), listener_(INVALID_SOCKET) {
  // Binding with sin_port left at zero lets the system pick the port, and getsockname reads it
  // back. On any failure the constructor returns with listener_ invalid and port_ at 0, so ok() is
  // false and no thread starts.
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  int len = sizeof(a);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(s, 64) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return;
  }
  listener_ = s;
  // The pool must exist before the accept thread starts, because AcceptLoop calls workers_->Run.
  workers_ = std::make_unique<SpareThreads>(2);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread(&LoopbackHttpServer::AcceptLoop, this);
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // stopping_ is set before the listener is closed: closing makes the blocked accept fail, and the
  // loop exits only if it then sees stopping_.
  stopping_ = true;
  if (listener_ != INVALID_SOCKET) closesocket(static_cast<SOCKET>(listener_));
  if (thread_.joinable()) thread_.join();
  // The pool is released only after the accept thread has joined, so no new Serve task can be
  // queued during teardown.
  workers_.reset();
  WSACleanup();
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string LoopbackHttpServer::ResponseFor(const std::string& method) const {
  std::string r = "HTTP/1.1 " + std::to_string(status_) + " Test\r\n";
  r += "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
  if (method != "HEAD") r += body_;
  return r;
}

void LoopbackHttpServer::AcceptLoop() {
  while (!stopping_) {
    SOCKET c = accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
    if (c == INVALID_SOCKET) {
      if (stopping_) break;
      // A failed accept while still running is retried after 5 ms rather than ending the loop.
      Sleep(5);
      continue;
    }
    workers_->Run([this, c] { Serve(static_cast<uintptr_t>(c)); });
  }
}

void LoopbackHttpServer::Serve(uintptr_t client) {
  SOCKET c = static_cast<SOCKET>(client);
  DWORD timeout = 10000;
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  BOOL noDelay = TRUE;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof(noDelay));
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head, a close or error, the 10 s receive timeout, or
  // 64 KiB; body bytes that arrive in the same recv stay in raw_head.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = recv(c, buf, sizeof(buf), 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  SeenRequest seen;
  seen.raw_head = head;
  // For "GET /x HTTP/1.1", sp1 is 3 and sp2 is 6, which gives method "GET" and path "/x". Without
  // two spaces, both fields stay empty.
  size_t sp1 = head.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) {
    seen.method = head.substr(0, sp1);
    seen.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  size_t ua = head.find("\r\nUser-Agent: ");
  if (ua != std::string::npos) {
    size_t end = head.find("\r\n", ua + 2);
    // 14 is the length of "\r\nUser-Agent: ". If no line end follows, end is npos and the rest of
    // the head is taken.
    seen.user_agent = head.substr(ua + 14, end - ua - 14);
  }
  {
    // The request is recorded before the delay, so Requests() shows it while the response is still
    // pending.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(seen);
  }
  if (delay_ms_ > 0) Sleep(static_cast<DWORD>(delay_ms_));
  std::string response = ResponseFor(seen.method);
  send(c, response.data(), static_cast<int>(response.size()), 0);
  // After sending, the write side is shut and the client's bytes are drained until it closes or
  // times out, so closing the socket does not cut the response short.
  shutdown(c, SD_SEND);
  while (recv(c, buf, sizeof(buf), 0) > 0) {
  }
  closesocket(c);
}

}  // namespace morvane::test
