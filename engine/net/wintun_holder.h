// The persistent Wintun adapter "Morvane": wintun.dll loaded from a fixed list
// of folders, the adapter opened or created with a fixed GUID, orphans of
// earlier runs removed, and the tunnel's network profiles renamed.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

// The Wintun entry points used here, declared from Wintun's published interface.
using WintunAdapterHandle = void*;
using WintunCreateAdapterFn = WintunAdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
using WintunOpenAdapterFn = WintunAdapterHandle(WINAPI*)(LPCWSTR name);
using WintunCloseAdapterFn = void(WINAPI*)(WintunAdapterHandle adapter);

// {5E2B8D14-7C3A-4E01-9A11-6F4D2C8B1A93}
extern const GUID kMorvaneAdapterGuid;

// Where wintun.dll is looked for, in order: the running program's own folders
// only. The current folder is never one of them, since an elevated process
// would load whatever a user put there; `exeDir` empty (or not absolute) gives none.
std::vector<std::filesystem::path> WintunDllCandidates(const std::filesystem::path& exeDir);

// How wintun.dll is loaded: by its full path, its own dependencies from its
// folder and System32 only.
inline constexpr DWORD kWintunLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// The rename rule: an own tunnel adapter name other than "Morvane Network".
bool ShouldRenameProfile(const wchar_t* profileName);

class WintunHolder {
 public:
  static WintunHolder& Instance();

  WintunHolder() = default;
  ~WintunHolder();
  WintunHolder(const WintunHolder&) = delete;
  WintunHolder& operator=(const WintunHolder&) = delete;

  bool EnsureAdapter();
  int32_t PurgeOrphanAdapters();
  void RenameNetworkProfiles();

  static bool IsOrphanAdapter(const wchar_t* friendlyName, const wchar_t* description, const wchar_t* instanceId);

  bool LoadWintun();
  std::filesystem::path FindWintunDll();
  void Unload();
  int32_t RemoveOrphanDevices();
  bool RemoveDevice(HDEVINFO set, SP_DEVINFO_DATA* device, const wchar_t* instanceId);
  void RenameProfilesViaNlm();
  void RenameProfilesViaRegistry();

 private:
  std::mutex mutex_;
  WintunAdapterHandle adapter_ = nullptr;
  HMODULE wintun_module_ = nullptr;
  WintunCreateAdapterFn create_adapter_ = nullptr;
  WintunOpenAdapterFn open_adapter_ = nullptr;
  WintunCloseAdapterFn close_adapter_ = nullptr;
};
