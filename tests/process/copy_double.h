// Puts a copy of a built double where a test wants it (replacing an older copy).
#pragma once

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

inline void PutDouble(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directories(to.parent_path(), ec);
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
    throw std::runtime_error("cannot copy the double, error " + std::to_string(GetLastError()));
}
