// The Morvane folder of the common application data (C:\ProgramData\Morvane):
// home of the logs and of the backup files that the service replays as SYSTEM.
//
// Contract for everybody who stores a file there:
// - Call EnsureMorvaneFolder() first. It creates the folder with its protected
//   DACL (SYSTEM and Administrators full control, Users read and traverse; the
//   entries are inherited by everything created inside), or re-applies that
//   DACL to an existing folder when this process may change it, and, in an
//   elevated process, makes the Administrators group the owner of a folder that
//   somebody else owns. It never follows a reparse point: a junction or link at
//   the folder's path makes it return false. The DACL and owner are set on an
//   open handle of the folder itself, never by name.
//   true: the path is a real folder and may be used for the logs.
// - A file whose content SYSTEM will trust later (a backup replayed at start-up)
//   must also see IsFolderOwnedBySystemOrAdmins(MorvaneFolderPath()) answer true,
//   both when it is written and when it is read back: a folder that a standard
//   user owns may have been filled by that user.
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

// See the contract above. Safe to call from any thread, any number of times.
bool EnsureMorvaneFolder();

// The same steps on any folder path (the parent must exist). Tests use it on
// temporary folders.
bool EnsureProtectedFolder(const std::filesystem::path& folder, const wchar_t* sddl);

// True when the file system object at `path` (not followed when it is a
// reparse point) is owned by LocalSystem or by the Administrators group.
bool IsFolderOwnedBySystemOrAdmins(const std::filesystem::path& path);

// The owner decision: LocalSystem or the Administrators group.
bool IsTrustedOwnerSid(PSID sid);

// What we know of an opened object, for the decision below.
struct FileObjectFacts {
  DWORD attributes = 0;
  DWORD link_count = 1;
};

// Reads the facts of an open handle (two cheap queries, no volume lookup).
bool QueryFileObjectFacts(HANDLE h, FileObjectFacts* facts);

// Whether an object opened without following links may be trusted as the
// plain folder (expectDirectory) or plain file it should be: no reparse point,
// the right kind, and for a file no second hard link to it.
bool IsPlainFileObject(const FileObjectFacts& facts, bool expectDirectory);

// Applies the DACL of `sddl` to the object at `path` through a handle opened
// without following a reparse point; refuses (false) when the object is not
// IsPlainFileObject. `protect` blocks the entries inherited from the parent.
bool ApplyDaclByHandle(const std::filesystem::path& path, const wchar_t* sddl, bool expectDirectory,
                       bool protect);

}  // namespace morvane
