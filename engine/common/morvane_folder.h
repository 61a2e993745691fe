// The Morvane folder of the common application data (C:\ProgramData\Morvane):
// home of the logs and of the backup files that the service replays as SYSTEM.
//
// Contract for everybody who stores a file there:
// - Call EnsureMorvaneFolder() (or PrepareMorvaneFolder(), which says how far
//   the folder may be trusted) first. It creates the folder with its protected
//   DACL (SYSTEM and Administrators full control, Users read and traverse; the
//   entries are inherited by everything created inside), or re-applies that
//   DACL to an existing folder when this process may change it. It never
//   follows a reparse point: a junction or link at the folder's path makes the
//   folder unusable. The DACL and owner are set on an open handle of the folder
//   itself, never by name.
// - Trust goes by the owner alone: LocalSystem or the Administrators group.
//   Any other owner (a standard user, or the engine's own account when it is
//   not SYSTEM) may have filled the folder, and may still hold a handle to it.
//   A process that can take such a folder over (elevated or SYSTEM) renames
//   the whole folder aside ("<folder>.untrusted-<YYYYMMDD-HHMMSS>") and makes
//   a new one, so nothing planted and no handle kept before is ever ours.
//   When the rename is refused (a handle without delete sharing blocks it)
//   the folder is unusable: nothing falls back to it.
// - A file whose content SYSTEM will trust later (a backup replayed at start-up)
//   needs IsFolderOwnedBySystemOrAdmins(MorvaneFolderPath()) to answer true
//   both when it is written and when it is read back; the file's own owner may
//   be checked on top of that (IsOwnedBySystemOrAdmins on its handle).
// - The logs folder below it keeps its own DACLs (set by TunnelLog).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace morvane {

// C:\ProgramData\Morvane (literal, not looked up).
const std::filesystem::path& MorvaneFolderPath();

// SDDL of the Morvane folder: protected, inherited by files and folders below.
extern const wchar_t kMorvaneFolderSddl[];

// What a folder may be used for.
enum class FolderTrust {
  kUnusable,   // missing and not creatable, not a plain folder, or a reparse point
  kUntrusted,  // usable for the logs; files in it are not ours to trust
  kTrusted,    // owned by SYSTEM or the Administrators, nothing planted left in it
};

// See the contract above. Safe to call from any thread, any number of times.
// `problem`, when given, receives the reason a folder made by another
// account cannot be used (empty otherwise).
FolderTrust PrepareMorvaneFolder(std::string* problem = nullptr);
// True when the folder is usable (trusted or not).
bool EnsureMorvaneFolder();

// The same steps on any folder path (the parent must exist). Tests use them on
// temporary folders.
FolderTrust PrepareProtectedFolder(const std::filesystem::path& folder, const wchar_t* sddl,
                                   std::string* problem = nullptr);
bool EnsureProtectedFolder(const std::filesystem::path& folder, const wchar_t* sddl);

// True when the file system object at `path` (not followed when it is a
// reparse point) is owned by LocalSystem or by the Administrators group.
bool IsFolderOwnedBySystemOrAdmins(const std::filesystem::path& path);

// The same for an open object.
bool IsOwnedBySystemOrAdmins(HANDLE object);

// The owner decision: LocalSystem or the Administrators group.
bool IsTrustedOwnerSid(PSID sid);

// The folder decision from its owner as found and, when a take-over was tried
// (only when the owner found was not trusted), its owner afterwards (null when
// no take-over was tried or the owner could not be read).
struct FolderTrustDecision {
  bool trusted = false;
  bool setAsideContents = false;  // it came from another owner: it goes aside whole
};
FolderTrustDecision DecideFolderTrust(PSID ownerFound, PSID ownerAfterTakeOver);

// An owner SID as read from an object.
struct OwnerSid {
  PSID get() { return bytes; }
  alignas(8) BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
};

// The live owner calls, one table so that a test world whose file system keeps
// no owners can answer for them. The real table holds GetSecurityInfo and
// SetSecurityInfo on the handle; shipped builds never change it.
struct FileOwnerApi {
  // Reads the owner of an open object into *owner.
  bool (*QueryOwner)(HANDLE object, OwnerSid* owner);
  // Makes `owner` the owner of an open object (the handle needs WRITE_OWNER).
  bool (*SetOwner)(HANDLE object, PSID owner);
};
const FileOwnerApi& FileOwnerApiTable();
const FileOwnerApi& RealFileOwnerApi();
// Replaces the table for the whole process; nullptr restores the real one.
void SetFileOwnerApiForTesting(const FileOwnerApi* api);

// What we know of an opened object, for the decision below.
struct FileObjectFacts {
  DWORD attributes = 0;
  DWORD link_count = 1;
};

// Reads the facts of an open handle (two cheap queries, no volume lookup).
bool QueryFileObjectFacts(HANDLE h, FileObjectFacts* facts);

// The query above goes through one pointer, so that a test world that cannot
// make links (Wine) can report one; shipped builds never change it.
using FileFactsQuery = bool (*)(HANDLE h, FileObjectFacts* facts);
bool QueryRealFileObjectFacts(HANDLE h, FileObjectFacts* facts);
// nullptr restores the real query.
void SetFileFactsQueryForTesting(FileFactsQuery query);

// Whether an object opened without following links may be trusted as the
// plain folder (expectDirectory) or plain file it should be: no reparse point,
// the right kind, and for a file no second hard link to it.
bool IsPlainFileObject(const FileObjectFacts& facts, bool expectDirectory);

// Result of ApplyDaclByHandle.
enum class DaclResult {
  kApplied,
  kRefused,  // the object is not the plain file or folder it should be: do not use it
  kFailed,   // missing, or this process may not change its DACL
};

// Applies the DACL of `sddl` to the object at `path` through a handle opened
// without following a reparse point; refuses an object that is not
// IsPlainFileObject. `protect` blocks the entries inherited from the parent.
DaclResult ApplyDaclByHandle(const std::filesystem::path& path, const wchar_t* sddl,
                             bool expectDirectory, bool protect);

}  // namespace morvane
