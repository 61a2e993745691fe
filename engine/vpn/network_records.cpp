#include "engine/vpn/network_records.h"

#include <windows.h>

#include <exception>
#include <string>

#include "engine/leak/dns_backup.h"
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
