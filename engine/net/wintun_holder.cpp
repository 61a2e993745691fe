#include "engine/net/wintun_holder.h"

#include <netlistmgr.h>
#include <oleauto.h>

#include <cwchar>
#include <string>
#include <system_error>

#include "engine/common/exit_teardown.h"
#include "engine/common/text.h"
#include "engine/common/win_handle.h"
#include "engine/log/tunnel_log.h"
#include "engine/net/adapter_names.h"
#include "engine/net/net_api.h"

const GUID kMorvaneAdapterGuid = {0x5e2b8d14, 0x7c3a, 0x4e01, {0x9a, 0x11, 0x6f, 0x4d, 0x2c, 0x8b, 0x1a, 0x93}};

namespace {

const GUID kNetClassGuid = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const CLSID kNetworkListManagerClsid = {0xdcb00c01, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};
const IID kNetworkListManagerIid = {0xdcb00000, 0x570f, 0x4a9b, {0x8d, 0x69, 0x19, 0x9f, 0xdb, 0xa5, 0x72, 0x3b}};

// ASCII-only case folding: no locale, no Unicode mapping.
std::wstring FoldAscii(const wchar_t* s) {
  std::wstring out = s ? s : L"";
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

bool ContainsFolded(const wchar_t* haystack, const wchar_t* needle) {
  return haystack && FoldAscii(haystack).find(FoldAscii(needle)) != std::wstring::npos;
}

bool IsRegularFile(const std::filesystem::path& p) {
  std::error_code ec;  // an unreadable folder counts as no candidate
  return std::filesystem::is_regular_file(p, ec);
}

// Closes the device information set when it goes.
class UniqueDevInfo {
 public:
  explicit UniqueDevInfo(HDEVINFO h) : h_(h) {}
  ~UniqueDevInfo() {
    if (valid()) NetApiTable().SetupDiDestroyDeviceInfoList(h_);
  }
  UniqueDevInfo(const UniqueDevInfo&) = delete;
  UniqueDevInfo& operator=(const UniqueDevInfo&) = delete;
  HDEVINFO get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HDEVINFO h_;
};

// Releases a COM interface when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (p_) p_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* get() const { return p_; }
  T** out() { return &p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace

std::vector<std::filesystem::path> WintunDllCandidates(const std::filesystem::path& exeDir) {
  if (exeDir.empty() || !exeDir.is_absolute()) return {};
  return {exeDir / "xray" / "wintun.dll", exeDir / "wintun.dll",
          exeDir / "data" / "flutter_assets" / "xray" / "wintun.dll"};
}

bool ShouldRenameProfile(const wchar_t* name) {
  return name && std::wcscmp(name, L"Morvane Network") != 0 && IsOwnAdapterName(name);
}

WintunHolder& WintunHolder::Instance() {
  static WintunHolder holder;
  return holder;
}

WintunHolder::~WintunHolder() {
  // No closing and no FreeLibrary under the loader lock of an unloading library.
  if (morvane::ExitTeardownDisabled()) return;
  if (adapter_ && close_adapter_) {
    close_adapter_(adapter_);
    adapter_ = nullptr;
  }
  Unload();
}

bool WintunHolder::EnsureAdapter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (adapter_) return true;
  if (!LoadWintun()) return false;
  adapter_ = open_adapter_(L"Morvane");
  if (!adapter_) {
    adapter_ = create_adapter_(L"Morvane", L"Morvane WinTUN", &kMorvaneAdapterGuid);
    if (!adapter_) {
      TunnelLog::Write("WintunHolder: could not create/open Morvane adapter: " + std::to_string(GetLastError()));
      return false;
    }
  }
  TunnelLog::Write("WintunHolder: persistent Morvane adapter ready");
  return true;
}

bool WintunHolder::LoadWintun() {
  if (wintun_module_) return create_adapter_ && open_adapter_ && close_adapter_;
  std::filesystem::path dll = FindWintunDll();
  if (dll.empty()) {
    TunnelLog::Write("WintunHolder: wintun.dll not found");
    return false;
  }
  wintun_module_ = LoadLibraryExW(dll.c_str(), nullptr, kWintunLoadFlags);
  if (!wintun_module_) {
    TunnelLog::Write("WintunHolder: LoadLibrary failed: " + std::to_string(GetLastError()));
    return false;
  }
  create_adapter_ = reinterpret_cast<WintunCreateAdapterFn>(
      reinterpret_cast<void*>(GetProcAddress(wintun_module_, "WintunCreateAdapter")));
  open_adapter_ = reinterpret_cast<WintunOpenAdapterFn>(
      reinterpret_cast<void*>(GetProcAddress(wintun_module_, "WintunOpenAdapter")));
  close_adapter_ = reinterpret_cast<WintunCloseAdapterFn>(
      reinterpret_cast<void*>(GetProcAddress(wintun_module_, "WintunCloseAdapter")));
  if (!create_adapter_ || !open_adapter_ || !close_adapter_) {
    TunnelLog::Write("WintunHolder: missing Wintun exports");
    Unload();
    return false;
  }
  TunnelLog::Write("WintunHolder: loaded " + morvane::PathToUtf8(dll));
  return true;
}

std::filesystem::path WintunHolder::FindWintunDll() {
  wchar_t exe[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::filesystem::path exeDir = (n > 0 && n < MAX_PATH) ? std::filesystem::path(exe).parent_path() : std::filesystem::path();
  for (const auto& candidate : WintunDllCandidates(exeDir))
    if (IsRegularFile(candidate)) return candidate;
  return {};
}

void WintunHolder::Unload() {
  if (wintun_module_) {
    FreeLibrary(wintun_module_);
    wintun_module_ = nullptr;
  }
  create_adapter_ = nullptr;
  open_adapter_ = nullptr;
  close_adapter_ = nullptr;
}

bool WintunHolder::IsOrphanAdapter(const wchar_t* friendlyName, const wchar_t* description, const wchar_t* instanceId) {
  bool wintun = false;
  if (instanceId && *instanceId) {
    if (ContainsFolded(instanceId, L"ExpressVPN")) return false;
    if (ContainsFolded(instanceId, L"5E2B8D14-7C3A-4E01-9A11-6F4D2C8B1A93")) return false;
    wintun = ContainsFolded(instanceId, L"SWD\\Wintun\\");
  }
  if (friendlyName && std::wcscmp(friendlyName, L"Morvane") == 0) return wintun;
  if (IsOwnAdapterName(friendlyName)) return true;
  if (!wintun) return false;
  return ContainsFolded(friendlyName, L"tun2socks") || ContainsFolded(description, L"tun2socks");
}

int32_t WintunHolder::PurgeOrphanAdapters() {
  int32_t n = RemoveOrphanDevices();
  if (n > 0) {
    TunnelLog::Write("WintunHolder: purged " + std::to_string(n) + " orphan Wintun adapter(s)");
    Sleep(200);
  }
  return n;
}

int32_t WintunHolder::RemoveOrphanDevices() {
  const NetApi& api = NetApiTable();
  std::vector<std::wstring> orphans;
  {
    UniqueDevInfo set(api.SetupDiGetClassDevsW(&kNetClassGuid, nullptr, nullptr, 0));
    if (!set.valid()) {
      TunnelLog::Write("WintunHolder: SetupDiGetClassDevs failed err=" + std::to_string(GetLastError()));
      return 0;
    }
    for (DWORD i = 0;; ++i) {
      SP_DEVINFO_DATA data{};
      data.cbSize = sizeof(data);
      if (!api.SetupDiEnumDeviceInfo(set.get(), i, &data)) break;
      wchar_t friendly[256] = {};
      wchar_t description[256] = {};
      wchar_t instance[512] = {};
      api.SetupDiGetDeviceRegistryPropertyW(set.get(), &data, SPDRP_FRIENDLYNAME, nullptr,
                                            reinterpret_cast<BYTE*>(friendly), sizeof(friendly), nullptr);
      api.SetupDiGetDeviceRegistryPropertyW(set.get(), &data, SPDRP_DEVICEDESC, nullptr,
                                            reinterpret_cast<BYTE*>(description), sizeof(description), nullptr);
      api.SetupDiGetDeviceInstanceIdW(set.get(), &data, instance, 512, nullptr);
      friendly[255] = description[255] = instance[511] = L'\0';
      if (IsOrphanAdapter(friendly, description, instance)) orphans.push_back(instance);
    }
  }
  int32_t removed = 0;
  for (const std::wstring& id : orphans) {
    UniqueDevInfo one(api.SetupDiCreateDeviceInfoList(nullptr, nullptr));
    if (!one.valid()) continue;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    if (api.SetupDiOpenDeviceInfoW(one.get(), id.c_str(), nullptr, 0, &data) &&
        RemoveDevice(one.get(), &data, id.c_str()))
      ++removed;
  }
  return removed;
}

bool WintunHolder::RemoveDevice(HDEVINFO set, SP_DEVINFO_DATA* device, const wchar_t* instanceId) {
  const NetApi& api = NetApiTable();
  std::string id = morvane::WideToUtf8(instanceId);
  SP_REMOVEDEVICE_PARAMS params{};
  params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
  params.Scope = DI_REMOVEDEVICE_GLOBAL;
  params.HwProfile = 0;
  if (!api.SetupDiSetClassInstallParamsW(set, device, &params.ClassInstallHeader, sizeof(params))) {
    TunnelLog::Write("WintunHolder: SetClassInstallParams failed for " + id + " err=" + std::to_string(GetLastError()));
    return false;
  }
  if (api.SetupDiCallClassInstaller(DIF_REMOVE, set, device) || GetLastError() == ERROR_NO_SUCH_DEVINST) {
    TunnelLog::Write("WintunHolder: removed orphan adapter " + id);
    return true;
  }
  TunnelLog::Write("WintunHolder: DIF_REMOVE failed for " + id + " err=" + std::to_string(GetLastError()));
  return false;
}

void WintunHolder::RenameNetworkProfiles() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  RenameProfilesViaNlm();
  RenameProfilesViaRegistry();
  if (hr == S_OK || hr == S_FALSE) CoUninitialize();
}

void WintunHolder::RenameProfilesViaNlm() {
  ComRef<INetworkListManager> manager;
  if (FAILED(NetApiTable().CoCreateInstance(kNetworkListManagerClsid, nullptr, CLSCTX_ALL, kNetworkListManagerIid,
                                            reinterpret_cast<void**>(manager.out()))) ||
      !manager.get())
    return;
  ComRef<IEnumNetworks> networks;
  if (FAILED(manager->GetNetworks(NLM_ENUM_NETWORK_ALL, networks.out())) || !networks.get()) return;
  for (;;) {
    ComRef<INetwork> network;
    ULONG fetched = 0;
    if (networks->Next(1, network.out(), &fetched) != S_OK || !network.get()) break;
    BSTR name = nullptr;
    if (SUCCEEDED(network->GetName(&name)) && name && ShouldRenameProfile(name)) {
      BSTR newName = SysAllocString(L"Morvane Network");
      if (newName) {
        if (SUCCEEDED(network->SetName(newName)))
          TunnelLog::Write("WintunHolder: renamed network profile to Morvane Network");
        SysFreeString(newName);
      }
    }
    if (name) SysFreeString(name);
  }
}

void WintunHolder::RenameProfilesViaRegistry() {
  morvane::UniqueRegKey profiles;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles", 0,
                    KEY_READ, profiles.out()) != ERROR_SUCCESS)
    return;
  for (DWORD i = 0;; ++i) {
    wchar_t sub[256];
    DWORD subSize = 256;
    LONG r = RegEnumKeyExW(profiles.get(), i, sub, &subSize, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) continue;
    morvane::UniqueRegKey key;
    if (RegOpenKeyExW(profiles.get(), sub, 0, KEY_READ | KEY_SET_VALUE, key.out()) != ERROR_SUCCESS) continue;
    wchar_t value[257] = {};  // 512 bytes read, one more character that stays NUL
    DWORD size = 512, type = 0;
    if (RegQueryValueExW(key.get(), L"ProfileName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ && ShouldRenameProfile(value)) {
      const wchar_t kName[] = L"Morvane Network";
      if (RegSetValueExW(key.get(), L"ProfileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(kName), sizeof(kName)) ==
          ERROR_SUCCESS)
        TunnelLog::Write("WintunHolder: registry ProfileName set to Morvane Network");
    }
  }
}
