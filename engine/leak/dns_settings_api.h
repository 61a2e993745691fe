// The per-interface DNS settings of Windows 10 (2004) and later: tells
// whether an adapter's DNS servers were set by hand. The toolchain's headers
// lack the declarations; the layout and values are the published ones. The
// functions are looked up at run time, so older systems simply lack them.
#pragma once

#include <windows.h>

#include <cstdint>

struct DnsInterfaceSettings {  // DNS_INTERFACE_SETTINGS
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;  // servers set by hand, separated by commas or blanks; empty: none
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};

constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;  // DNS_INTERFACE_SETTINGS_VERSION1
constexpr ULONG64 kDnsSettingIpv6 = 0x0001;         // DNS_SETTING_IPV6
constexpr ULONG64 kDnsSettingNameServer = 0x0002;   // DNS_SETTING_NAMESERVER

struct DnsSettingsApi {
  DWORD(WINAPI* GetInterfaceDnsSettings)(GUID, DnsInterfaceSettings*);
  void(WINAPI* FreeInterfaceDnsSettings)(DnsInterfaceSettings*);
};

// The functions in use: the system's when it has them (members null when not),
// unless a test set its own.
const DnsSettingsApi& DnsSettings();

// Puts a table in place (null: back to the system's). Before any use, from one thread.
void SetDnsSettingsApiForTesting(const DnsSettingsApi* api);

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional).
bool ParseGuidText(const char* text, GUID* out);
