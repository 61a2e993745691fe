#include "engine/net/adapter_names.h"

#include <climits>
#include <cwchar>
#include <vector>

#include "engine/net/net_api.h"

namespace morvane {

std::string WideToUtf8(const wchar_t* text) {
  if (!text || !*text) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n) - 1);
  return out;
}

}  // namespace morvane

bool IsOwnAdapterName(const wchar_t* name) {
  if (!name || std::wcsncmp(name, L"Morvane", 7) != 0) return false;
  const wchar_t* rest = name + 7;
  if (*rest == L'\0') return true;
  if (*rest != L' ' || rest[1] == L'\0') return false;
  for (const wchar_t* p = rest + 1; *p; ++p)
    if (*p < L'0' || *p > L'9') return false;
  return true;
}

int PickTunnelAdapter(const std::vector<std::wstring>& names) {
  int exact = -1, numbered = -1;
  int smallest = INT_MAX;
  for (size_t i = 0; i < names.size(); ++i) {
    const wchar_t* name = names[i].c_str();
    if (!IsOwnAdapterName(name)) continue;
    if (names[i] == L"Morvane") {
      if (exact < 0) exact = static_cast<int>(i);
      continue;
    }
    int number = 0;
    if (swscanf(name, L"Morvane %d", &number) == 1 && number < smallest) {
      smallest = number;
      numbered = static_cast<int>(i);
    }
  }
  return exact >= 0 ? exact : numbered;
}

bool FindTunnelAdapter(TunnelAdapter* out) {
  const NetApi& api = NetApiTable();
  const ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_ALL_INTERFACES;
  ULONG size = 0;
  if (api.GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) return false;
  std::vector<BYTE> buffer(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (api.GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size) != NO_ERROR) return false;
  std::vector<std::wstring> names;
  std::vector<const IP_ADAPTER_ADDRESSES*> adapters;
  for (auto* a = list; a; a = a->Next) {
    names.push_back(a->FriendlyName ? a->FriendlyName : L"");
    adapters.push_back(a);
  }
  int pick = PickTunnelAdapter(names);
  if (pick < 0) return false;
  const IP_ADAPTER_ADDRESSES* a = adapters[static_cast<size_t>(pick)];
  if (out) {
    out->name = morvane::WideToUtf8(names[static_cast<size_t>(pick)].c_str());
    out->ifIndex = a->IfIndex;
    out->luid = a->Luid.Value;
  }
  return true;
}

std::string FindTunnelAdapterName() {
  TunnelAdapter t;
  return FindTunnelAdapter(&t) ? t.name : "";
}
