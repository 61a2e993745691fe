// The three network records a VPN session leaves on disk, taken together:
// "dns_restore.v1" and "smhnr_restore.v1" (leak protection) and
// "route_restore.v1" (the bypass routes). Each is kept by the subsystem that
// writes it; the owner file that names their writer is shared by all three.
#pragma once

// Whether any of the three records exists.
bool AnyNetworkRecordPresent();

// Removes the owner file once no record is left and its writer is gone (or
// is this process).
void ForgetRecordOwnerWhenNoRecords();
