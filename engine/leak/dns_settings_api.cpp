#include "engine/leak/dns_settings_api.h"

#include <atomic>
#include <cstring>
#include <string>

namespace {

DnsSettingsApi LoadSystemApi() {
  DnsSettingsApi api = {};
  HMODULE iphlp = GetModuleHandleW(L"iphlpapi.dll");
  if (!iphlp) iphlp = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!iphlp) return api;
  FARPROC get = GetProcAddress(iphlp, "GetInterfaceDnsSettings");
  FARPROC free = GetProcAddress(iphlp, "FreeInterfaceDnsSettings");
  if (get && free) {
    api.GetInterfaceDnsSettings = reinterpret_cast<decltype(api.GetInterfaceDnsSettings)>(
        reinterpret_cast<void*>(get));
    api.FreeInterfaceDnsSettings = reinterpret_cast<decltype(api.FreeInterfaceDnsSettings)>(
        reinterpret_cast<void*>(free));
  }
  return api;
}

const DnsSettingsApi& SystemApi() {
  static const DnsSettingsApi api = LoadSystemApi();
  return api;
}

std::atomic<const DnsSettingsApi*> g_override{nullptr};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const DnsSettingsApi& DnsSettings() {
  const DnsSettingsApi* o = g_override.load(std::memory_order_acquire);
  return o ? *o : SystemApi();
}

void SetDnsSettingsApiForTesting(const DnsSettingsApi* api) { g_override.store(api, std::memory_order_release); }

bool ParseGuidText(const char* text, GUID* out) {
  if (!text || !out) return false;
  std::string s = text;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  unsigned char bytes[16];
  size_t b = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '-') {
      ++i;
      continue;
    }
    int hi = HexDigit(s[i]), lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0 || lo < 0 || b >= 16) return false;
    bytes[b++] = static_cast<unsigned char>(hi * 16 + lo);
    i += 2;
  }
  if (b != 16) return false;
  out->Data1 = (static_cast<unsigned long>(bytes[0]) << 24) | (static_cast<unsigned long>(bytes[1]) << 16) |
               (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
  out->Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
  out->Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
  std::memcpy(out->Data4, bytes + 8, 8);
  return true;
}
