// The simulated Windows Filtering Platform: the WFP call table of the engine
// answered from the shared state file (section "wfp"), and the questions a
// test asks of it: which objects are installed, and whether a flow passes.
//
// Objects added through a dynamic session belong to it and vanish when its
// engine handle closes or its process dies. Additions inside a transaction
// become visible at commit and are dropped at abort.
#pragma once

#include <windows.h>
#include <fwpmu.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/leak/wfp_api.h"

namespace netsim {

// The table a test build hands to SetWfpApiForTesting.
const WfpApi* WfpSimApi();

struct WfpConditionRecord {
  GUID field{};
  int match = 0;  // FWP_MATCH_TYPE
  int type = 0;   // FWP_DATA_TYPE
  uint64_t number = 0;  // integer types; address for FWP_V4_ADDR_MASK
  uint32_t mask = 0;    // FWP_V4_ADDR_MASK
  std::string bytes;    // FWP_BYTE_BLOB_TYPE, FWP_BYTE_ARRAY16_TYPE
};

struct WfpFilterRecord {
  std::string session;  // "-" for objects outside a dynamic session
  uint64_t id = 0;
  GUID layer{};
  GUID sublayer{};
  uint64_t weight = 0;  // effective weight within the sublayer
  bool permit = false;
  uint32_t flags = 0;
  std::wstring name;
  std::vector<WfpConditionRecord> conditions;
};

struct WfpSublayerRecord {
  std::string session;
  GUID key{};
  uint16_t weight = 0;
  std::wstring name;
};

struct WfpProviderRecord {
  std::string session;
  GUID key{};
  std::wstring name;
};

struct WfpObjects {
  std::vector<WfpProviderRecord> providers;
  std::vector<WfpSublayerRecord> sublayers;
  std::vector<WfpFilterRecord> filters;
  bool empty() const { return providers.empty() && sublayers.empty() && filters.empty(); }
};

// What is installed now (sessions of dead processes already gone).
WfpObjects WfpSnapshot();

// One outbound connection attempt as the ALE connect layers see it.
struct WfpFlow {
  bool ipv6 = false;
  uint8_t protocol = 17;
  uint64_t localInterfaceLuid = 0;
  uint32_t remoteV4 = 0;  // host byte order
  std::array<uint8_t, 16> remoteV6{};
  uint16_t remotePort = 53;
  std::wstring appPath;  // full path of the program
};

// Whether the installed filters let the flow pass, by WFP's arbitration:
// sublayers by weight, filters by weight within each, the first matching
// filter decides for its sublayer, a block wins across sublayers unless a
// higher sublayer's permit cleared the action right. No match permits.
bool WfpPermits(const WfpFlow& flow);

// The application identifier the simulation gives a program path.
std::string WfpAppIdBytes(const std::wstring& path);

// Makes a call fail with `code` once, after `skip` successful calls.
void WfpFailCall(const std::string& function, uint32_t code, int skip = 0);

// Drops every WFP object and pending failure of the state.
void WfpReset();

}  // namespace netsim
