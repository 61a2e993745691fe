// Puts a copy of a built double where a test wants it (replacing an older copy).
#pragma once

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/test_support.h"

inline void PutDouble(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directories(to.parent_path(), ec);
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
    throw std::runtime_error("cannot copy the double, error " + std::to_string(GetLastError()));
}

// The tun2socks double, copied once into bin/ of this test's program folder.
inline std::filesystem::path Tun2SocksDouble() {
  static const std::filesystem::path p = [] {
    std::filesystem::path to = morvane::test::ExeDir() / L"bin" / L"tun2socks.exe";
    PutDouble(morvane::test::FakesDir() / L"tun2socks.exe", to);
    return to;
  }();
  return p;
}
