// Entry of every test executable: gives the process a private temporary
// folder before any test runs, then runs GoogleTest.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  std::filesystem::path tmp = morvane::test::ExeDir() / L"tmp";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  SetEnvironmentVariableW(L"TMP", tmp.c_str());
  SetEnvironmentVariableW(L"TEMP", tmp.c_str());
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
