// The tunnel adapter's naming rule and its lookup among the machine's adapters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

// UTF-8 of a NUL-terminated wide string; "" for null or empty text.
std::string WideToUtf8(const wchar_t* text);

}  // namespace morvane

// "Morvane" alone, or "Morvane", one blank and one or more ASCII digits (case-sensitive).
bool IsOwnAdapterName(const wchar_t* name);

// Of the given friendly names (in adapter-list order), the position of the
// tunnel adapter: the first named exactly "Morvane", else the first with the
// smallest number after "Morvane "; -1 when no name is an own name.
int PickTunnelAdapter(const std::vector<std::wstring>& names);

// The tunnel adapter: picked by PickTunnelAdapter among every adapter of the
// machine, up or down, enabled or not. This one candidate set serves every
// question about the tunnel (its name for the commands, its index for the
// routes, its LUID for the DNS guard), so they all name the same adapter.
struct TunnelAdapter {
  std::string name;  // friendly name, UTF-8
  uint32_t ifIndex = 0;
  uint64_t luid = 0;
};
// False when there is none or the adapter list cannot be read.
bool FindTunnelAdapter(TunnelAdapter* out);

// The tunnel adapter's friendly name (UTF-8), "" when there is none or the
// adapter list cannot be read.
std::string FindTunnelAdapterName();
