// The three network records a VPN session leaves on disk, taken together:
// "dns_restore.v1" and "smhnr_restore.v1" (leak protection) and
// "route_restore.v1" (the bypass routes). Each is kept by the subsystem that
// writes it; the owner file that names their writer is shared by all three.
#pragma once

#include <windows.h>

#include <string>

// Whether any of the three records exists.
bool AnyNetworkRecordPresent();

// Removes the owner file once no record is left and its writer is gone (or
// is this process).
void ForgetRecordOwnerWhenNoRecords();

// The failure message of a start refused because another process that still
// runs holds the network settings (process `holder`).
std::string NetworkSettingsHeldMessage(DWORD holder);
// The failure message of a start whose claim could not be written.
extern const char kNetworkSettingsClaimFailedMessage[];

// A session's claim on the machine's network settings, in either mode, made
// before its first change (ClaimRecordOwnership): empty when this process
// holds them now, otherwise the start's failure message (also logged).
std::string ClaimNetworkSettingsForSession();
