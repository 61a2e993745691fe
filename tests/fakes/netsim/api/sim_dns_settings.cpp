/*
 * Implements the per-interface DNS settings query over the simulated machine. The interface GUID
 * is formatted as braced uppercase text and matched against each adapter's guid without regard to
 * case. The adapter's dns4 or dns6 list, chosen by the IPv6 flag, is joined with commas into a
 * new[]-allocated NameServer string, which the matching free function releases with delete[].
 * InstallSimDnsSettingsApi passes this pair to SetDnsSettingsApiForTesting, and
 * RestoreRealDnsSettingsApi passes nullptr.
 */
#include "tests/fakes/netsim/api/sim_dns_settings.h"

#include <cwchar>
#include <string>

#include "tests/fakes/netsim/net_model.h"

namespace netsim {

namespace {

std::string GuidKey(const GUID& g) {
  char buf[48];
  // Produces 38 characters plus the terminator, which fits in the 48-byte buffer.
  snprintf(buf, sizeof(buf), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
           g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool SameGuidText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Compares character by character in upper case, so "{abcd…}" matches "{ABCD…}".
    if (towupper(static_cast<unsigned char>(a[i])) != towupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

wchar_t* Copy(const std::wstring& w) {
  wchar_t* p = new wchar_t[w.size() + 1];
  std::wmemcpy(p, w.c_str(), w.size() + 1);
  return p;
}

DWORD WINAPI SimGetInterfaceDnsSettings(GUID iface, DnsInterfaceSettings* settings) {
  // Only version-1 requests are answered. If no adapter's GUID matches, the result is
  // ERROR_NOT_FOUND.
  if (!settings || settings->Version != kDnsInterfaceSettingsVersion1) return ERROR_INVALID_PARAMETER;
  Machine m = LoadMachine();
  const std::string key = GuidKey(iface);
  for (const Adapter& a : m.adapters) {
    if (!SameGuidText(a.guid, key)) continue;
    const bool v6 = (settings->Flags & kDnsSettingIpv6) != 0;
    std::wstring servers;
    for (const std::string& s : v6 ? a.dns6 : a.dns4) {
      if (!servers.empty()) servers += L",";
      servers += std::wstring(s.begin(), s.end());
    }
    ULONG64 flags = settings->Flags | kDnsSettingNameServer;
    *settings = DnsInterfaceSettings{};
    settings->Version = kDnsInterfaceSettingsVersion1;
    settings->Flags = flags;
    settings->NameServer = Copy(servers);
    return NO_ERROR;
  }
  return ERROR_NOT_FOUND;
}

void WINAPI SimFreeInterfaceDnsSettings(DnsInterfaceSettings* settings) {
  if (!settings) return;
  for (PWSTR* p : {&settings->Domain, &settings->NameServer, &settings->SearchList, &settings->ProfileNameServer}) {
    // Frees and nulls only the four string fields; the struct itself belongs to the caller.
    delete[] *p;
    *p = nullptr;
  }
}

const DnsSettingsApi kSimApi = {&SimGetInterfaceDnsSettings, &SimFreeInterfaceDnsSettings};

}  // namespace

const DnsSettingsApi& SimDnsSettingsApi() { return kSimApi; }

void InstallSimDnsSettingsApi() { SetDnsSettingsApiForTesting(&kSimApi); }

void RestoreRealDnsSettingsApi() { SetDnsSettingsApiForTesting(nullptr); }

}  // namespace netsim
