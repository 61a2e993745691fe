#include "engine/proxy/xray_output_reader.h"

#include <cstdio>

#include "engine/process/child_launch.h"

void XrayOutputReader(HANDLE pipe, std::string tag) {
  try {
    if (pipe == nullptr || pipe == INVALID_HANDLE_VALUE) return;
    ReadPipeChunks(pipe, [&tag](const std::string& chunk) {
      std::string line = "[Xray " + tag + "] " + chunk;
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    });
  } catch (...) {
  }
}
