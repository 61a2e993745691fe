// An HTTP/1.1 server on 127.0.0.1 (a port the system picks) that answers
// every request with a fixed status after an optional delay, and remembers
// what it was asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvane::test {

class SpareThreads;

struct SeenRequest {
  std::string method;
  std::string path;
  std::string user_agent;
  std::string raw_head;
};

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(int status = 204, int delayMs = 0, std::string body = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path = "/") const;
  std::vector<SeenRequest> Requests() const;
  // The exact bytes of the response to a request with this method.
  std::string ResponseFor(const std::string& method) const;

 private:
  void AcceptLoop();
  void Serve(uintptr_t client);

  int status_;
  int delay_ms_;
  std::string body_;
  uintptr_t listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::unique_ptr<SpareThreads> workers_;
};

}  // namespace morvane::test
