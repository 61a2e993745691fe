// Shared pieces of the configuration tests.
#pragma once

#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/config/ports.h"

namespace morvane::test {

// The folder of the fixture configurations in the source tree.
std::filesystem::path ConfigFixturesDir();
std::string ReadFixture(const std::string& name);

// Everything written to std::cerr while it lives.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

// Log lines kept in memory.
struct LogLines {
  std::vector<std::string> lines;
  ConfigLogSink sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// A port world for the rewriting: the listed ports are taken on every
// address, those of `takenAt` ("0.0.0.0:1080", "[::1]:1081", canonical
// forms) only where a listener binds exactly that; the free ports handed
// out count up from `next` (0: no free port to be had), each one `repeat`
// times in a row (the system hands out the same free port until something
// binds it).
struct FakePorts {
  std::vector<uint16_t> taken;
  std::vector<std::string> takenAt;
  uint16_t next = 20001;
  int repeat = 1;
  int handed = 0;
  std::vector<uint16_t> asked;  // every port tested, in order
  bool Free(uint16_t p) {
    asked.push_back(p);
    for (uint16_t t : taken) {
      if (t == p) return false;
    }
    return true;
  }
  PortProbe probe() {
    PortProbe probe{[this](uint16_t p) { return Free(p); },
                    [this]() -> uint16_t {
                      if (next == 0) return 0;
                      if (++handed < repeat) return next;
                      handed = 0;
                      return next++;
                    }};
    probe.isFreeAt = [this](const ApiEndpoint& at) {
      for (const std::string& t : takenAt) {
        if (t == FormatApiEndpoint(at)) return false;
      }
      return Free(at.port);
    };
    return probe;
  }
};

size_t CountOf(const std::string& text, const std::string& what);

}  // namespace morvane::test
