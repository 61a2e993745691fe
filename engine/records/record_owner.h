// The writer of the network records ("dns_restore.v1", "route_restore.v1",
// "smhnr_restore.v1"): "restore_owner.v1" beside them names the process of
// the session that last wrote them, by its id and creation time. A start
// puts back only what a writer that is gone left; the records of a live
// session (the service's, or another process's) are never undone under it.
// The records keep their own formats, beside the code that writes each; the
// owner file is a file of its own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

struct RecordOwner {
  DWORD pid = 0;
  uint64_t started = 0;  // creation time, FILETIME units
};

// "v1", the process id and the creation time, each on a line of its own.
std::string FormatRecordOwner(const RecordOwner& owner);
// False for anything that is not a whole owner file of this format (a last
// line without its line feed included).
bool ParseRecordOwner(const std::string& bytes, RecordOwner* out);

enum class RecordOwnerState {
  kNone,   // no owner file (or one that cannot be read or trusted)
  kSelf,   // this process
  kDead,   // a process that no longer runs
  kAlive,  // another process that still runs
};

// Whether a start-up recovery may put back what the records hold. Records
// without an owner are the service's to recover (the service wrote them
// before owners were recorded, or could not record itself); the user's
// process takes them only on its own further checks (RecoverLeftBehindState).
bool StartupRecoveryMayAct(RecordOwnerState owner, bool hostedByService);

std::wstring GetRecordOwnerPath();

// The owner the file names now; `pid` (optional) receives its process id.
RecordOwnerState CurrentRecordOwner(DWORD* pid = nullptr);

// Another process that still runs owns the records, and with them the
// tunnel's routes and address: none of it is this process's to undo.
bool RecordsHeldByAnotherLiveProcess();

// What a claim of the owner file does, from the owner it names now (null
// when there is no file, or none that can be read or trusted), whether that
// owner still runs, and this process.
enum class OwnerClaimStep {
  kAlreadyOurs,  // the file names this process: nothing to write
  kWrite,        // no owner, or one that is gone: this process is named
  kRefuse,       // another process that runs holds the records
  kCannotName,   // this process's creation time is unknown: no file could name it
};
OwnerClaimStep DecideOwnerClaim(const RecordOwner* found, bool foundAlive, const RecordOwner& self);

// Names this process as the records' writer, unless another process that
// still runs is named: the check and the write are one step, under this
// process's lock and a lock file beside the records that every process
// takes. True when this process holds the records now. False, with
// `holder` (optional) set to its process id, when another live process
// holds them; false with `holder` 0 when the file could not be written (a
// file of a dead writer that cannot be replaced is removed, so that no
// other process is taken for the writer of what this one writes next).
bool ClaimRecordOwnership(DWORD* holder = nullptr);

// Removes the owner file once its writer is gone (or is this process) and
// `anyRecordLeft` says no record is left (asked under the claim's locks). The records are kept by the
// subsystems that write them; the one that knows them all asks.
void ForgetRecordOwnerWhenNoRecordLeft(bool (*anyRecordLeft)());
