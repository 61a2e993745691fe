// Device setup over the machine's adapters: each adapter but the loopback is a
// device of the network class, with its device friendly name, description and
// instance id; DIF_REMOVE takes the adapter (and its routes and profiles) away.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/common/text.h"
#include "engine/net/adapter_names.h"
#include "tests/fakes/netsim/api/sim_internal.h"
#include "tests/fakes/netsim/net_model.h"

namespace netsim::detail {

namespace {

// GUID_DEVCLASS_NET, spelled out so no header decides whether it is defined here.
const GUID kNetClass = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

struct Device {
  std::string friendly;
  std::string description;
  std::string instance_id;
};

struct DevSet {
  std::vector<Device> devices;
  DI_FUNCTION install_function = 0;
  bool has_params = false;
};

std::mutex g_mutex;
std::set<DevSet*> g_sets;

std::wstring Wide(const std::string& s) { return morvane::Utf8ToWide(s); }

std::string Narrow(const wchar_t* w) { return morvane::WideToUtf8(w); }

DevSet* Lookup(HDEVINFO h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* s = static_cast<DevSet*>(h);
  return g_sets.count(s) ? s : nullptr;
}

HDEVINFO NewSet(DevSet* s) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sets.insert(s);
  return static_cast<HDEVINFO>(s);
}

Device* DeviceOf(HDEVINFO h, PSP_DEVINFO_DATA data) {
  DevSet* s = Lookup(h);
  if (!s || !data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
  size_t i = static_cast<size_t>(data->Reserved);
  return i < s->devices.size() ? &s->devices[i] : nullptr;
}

void FillData(PSP_DEVINFO_DATA data, size_t i) {
  data->ClassGuid = kNetClass;
  data->DevInst = static_cast<DWORD>(i + 1);
  data->Reserved = static_cast<ULONG_PTR>(i);
}

bool CopyWide(const std::string& value, BYTE* buffer, DWORD bufferBytes, DWORD* required) {
  std::wstring w = Wide(value);
  DWORD need = static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t));
  if (required) *required = need;
  if (!buffer || bufferBytes < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buffer, w.c_str(), need);
  return true;
}

HDEVINFO WINAPI SimGetClassDevsW(const GUID* cls, PCWSTR, HWND, DWORD) {
  auto* s = new DevSet();
  if (cls && *cls == kNetClass) {
    for (const Adapter& a : LoadMachine().adapters) {
      if (a.type == 24) continue;
      s->devices.push_back(Device{a.DeviceName(), a.description, a.instance_id});
    }
  }
  return NewSet(s);
}

BOOL WINAPI SimEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA data) {
  DevSet* s = Lookup(h);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (index >= s->devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  FillData(data, index);
  return TRUE;
}

BOOL WINAPI SimGetDeviceRegistryPropertyW(HDEVINFO h, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                          PBYTE buffer, DWORD size, PDWORD required) {
  Device* d = DeviceOf(h, data);
  if (!d) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string value;
  if (property == SPDRP_FRIENDLYNAME) value = d->friendly;
  else if (property == SPDRP_DEVICEDESC) value = d->description;
  if (value.empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (type) *type = REG_SZ;
  return CopyWide(value, buffer, size, required) ? TRUE : FALSE;
}

BOOL WINAPI SimGetDeviceInstanceIdW(HDEVINFO h, PSP_DEVINFO_DATA data, PWSTR buffer, DWORD chars, PDWORD required) {
  Device* d = DeviceOf(h, data);
  if (!d) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD bytesNeeded = 0;
  bool ok = CopyWide(d->instance_id, reinterpret_cast<BYTE*>(buffer), chars * sizeof(wchar_t), &bytesNeeded);
  if (required) *required = bytesNeeded / sizeof(wchar_t);
  return ok ? TRUE : FALSE;
}

BOOL WINAPI SimDestroyDeviceInfoList(HDEVINFO h) {
  DevSet* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* p = static_cast<DevSet*>(h);
    if (g_sets.erase(p)) s = p;
  }
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete s;
  return TRUE;
}

HDEVINFO WINAPI SimCreateDeviceInfoList(const GUID*, HWND) { return NewSet(new DevSet()); }

BOOL WINAPI SimOpenDeviceInfoW(HDEVINFO h, PCWSTR instanceId, HWND, DWORD, PSP_DEVINFO_DATA data) {
  DevSet* s = Lookup(h);
  if (!s || !instanceId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string id = Narrow(instanceId);
  for (const Adapter& a : LoadMachine().adapters) {
    if (a.type == 24 || a.instance_id.empty() || _stricmp(a.instance_id.c_str(), id.c_str()) != 0) continue;
    s->devices.push_back(Device{a.DeviceName(), a.description, a.instance_id});
    if (data) {
      if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
      }
      FillData(data, s->devices.size() - 1);
    }
    return TRUE;
  }
  SetLastError(ERROR_NO_SUCH_DEVINST);
  return FALSE;
}

BOOL WINAPI SimSetClassInstallParamsW(HDEVINFO h, PSP_DEVINFO_DATA, PSP_CLASSINSTALL_HEADER header, DWORD size) {
  DevSet* s = Lookup(h);
  if (!s || !header || header->cbSize != sizeof(SP_CLASSINSTALL_HEADER) || size < sizeof(SP_CLASSINSTALL_HEADER)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (header->InstallFunction == DIF_REMOVE && size != sizeof(SP_REMOVEDEVICE_PARAMS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  s->install_function = header->InstallFunction;
  s->has_params = true;
  return TRUE;
}

BOOL WINAPI SimCallClassInstaller(DI_FUNCTION function, HDEVINFO h, PSP_DEVINFO_DATA data) {
  Device* d = DeviceOf(h, data);
  DevSet* s = Lookup(h);
  if (!d || !s || function != DIF_REMOVE || !s->has_params || s->install_function != DIF_REMOVE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD error = ERROR_NO_SUCH_DEVINST;
  std::string id = d->instance_id;
  UpdateMachine([&](Machine& m) {
    std::string failWith = m.Setting("device_remove_error");
    auto it = std::find_if(m.adapters.begin(), m.adapters.end(), [&](const Adapter& a) {
      return !a.instance_id.empty() && _stricmp(a.instance_id.c_str(), id.c_str()) == 0;
    });
    if (it == m.adapters.end()) return;
    if (!failWith.empty()) {
      error = static_cast<DWORD>(std::stoul(failWith));
      return;
    }
    uint32_t index = it->index;
    std::string name = it->name;
    m.adapters.erase(it);
    m.routes.erase(std::remove_if(m.routes.begin(), m.routes.end(), [&](const Route& r) { return r.if_index == index; }),
                   m.routes.end());
    m.profiles.erase(std::remove_if(m.profiles.begin(), m.profiles.end(),
                                    [&](const Profile& p) { return p.adapter == name; }),
                     m.profiles.end());
    error = NO_ERROR;
  });
  if (error != NO_ERROR) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void FillDeviceSetup(NetApi& api) {
  api.SetupDiGetClassDevsW = SimGetClassDevsW;
  api.SetupDiEnumDeviceInfo = SimEnumDeviceInfo;
  api.SetupDiGetDeviceRegistryPropertyW = SimGetDeviceRegistryPropertyW;
  api.SetupDiGetDeviceInstanceIdW = SimGetDeviceInstanceIdW;
  api.SetupDiDestroyDeviceInfoList = SimDestroyDeviceInfoList;
  api.SetupDiCreateDeviceInfoList = SimCreateDeviceInfoList;
  api.SetupDiOpenDeviceInfoW = SimOpenDeviceInfoW;
  api.SetupDiSetClassInstallParamsW = SimSetClassInstallParamsW;
  api.SetupDiCallClassInstaller = SimCallClassInstaller;
}

}  // namespace netsim::detail
