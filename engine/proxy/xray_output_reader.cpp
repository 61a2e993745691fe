#include "engine/proxy/xray_output_reader.h"

#include <cstdio>

#include "engine/process/child_launch.h"

void XrayOutputReader(HANDLE pipe, std::string tag) { XrayOutputReader(pipe, tag, nullptr, nullptr); }

void XrayOutputReader(HANDLE pipe, const std::string& tag, const std::function<void(const std::string&)>& onChunk,
                      const std::function<void()>& onEnd) {
  try {
    if (pipe != nullptr && pipe != INVALID_HANDLE_VALUE) {
      ReadPipeChunks(pipe, [&](const std::string& chunk) {
        std::string line = "[Xray " + tag + "] " + chunk;
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        if (onChunk) onChunk(chunk);
      });
    }
  } catch (...) {
  }
  try {
    if (onEnd) onEnd();
  } catch (...) {
  }
}
