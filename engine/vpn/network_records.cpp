#include "engine/vpn/network_records.h"

#include <windows.h>

#include <exception>
#include <string>

#include "engine/leak/dns_backup.h"
#include "engine/log/tunnel_log.h"
#include "engine/leak/smhnr_policy.h"
#include "engine/net/route_record.h"
#include "engine/records/record_owner.h"

namespace {

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

bool AnyNetworkRecordPresent() {
  try {
    return Exists(GetDnsBackupPath()) || Exists(GetRouteRecordPath()) || Exists(SmhnrBackupPath());
  } catch (const std::exception&) {
    return true;
  }
}

void ForgetRecordOwnerWhenNoRecords() { ForgetRecordOwnerWhenNoRecordLeft(AnyNetworkRecordPresent); }

const char kNetworkSettingsClaimFailedMessage[] =
    "The network settings could not be claimed for this session (the owner file of the network records cannot be "
    "written); nothing was changed";

std::string NetworkSettingsHeldMessage(DWORD holder) {
  return "Another session (process " + std::to_string(holder) + ") holds the network settings; stop it first";
}

std::string ClaimNetworkSettingsForSession() {
  DWORD holder = 0;
  if (ClaimRecordOwnership(&holder)) return std::string();
  if (holder != 0) {
    TunnelLog::Write("start refused: the network settings are held by running process " + std::to_string(holder));
    return NetworkSettingsHeldMessage(holder);
  }
  TunnelLog::Write("ERROR: the owner file of the network records could not be written — start refused");
  return kNetworkSettingsClaimFailedMessage;
}
