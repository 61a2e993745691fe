// Entry of every test executable: gives the process a private temporary
// folder, the test world's file owners and API ports of its own before any
// test runs, then runs GoogleTest.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/common/morvane_folder.h"
#include "tests/support/api_ports_of_own.h"
#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  std::filesystem::path tmp = morvane::test::ExeDir() / L"tmp";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  SetEnvironmentVariableW(L"TMP", tmp.c_str());
  SetEnvironmentVariableW(L"TEMP", tmp.c_str());
  // Wine keeps no file owners (every object reads as owned by the current
  // user). The test world shows what Windows shows for the folders an elevated
  // engine makes: the Administrators own them. Tests of other owners install
  // their own table.
  static const morvane::FileOwnerApi kTestWorldOwners = {
      [](HANDLE, morvane::OwnerSid* owner) {
        DWORD size = sizeof(owner->bytes);
        return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, owner->get(), &size) != FALSE;
      },
      [](HANDLE, PSID) { return true; }};
  morvane::SetFileOwnerApiForTesting(&kTestWorldOwners);
  // The statistics API of every session of this program (and of the plugin
  // hosts it starts) on ports of its own, not on the shipped fixed ones.
  // Tests of the shipped choice put the shipped ports back themselves.
  morvane::test::UseApiPortsOfOwn();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
