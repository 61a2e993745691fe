// Storage of the restore files in the Morvane folder of the common
// application data (C:\ProgramData\Morvane). The service replays these files
// as SYSTEM, so they are only read from and written to the protected folder,
// and every write goes through a temporary file and an atomic replace.
#pragma once

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/common/win_handle.h"

// C:\ProgramData\Morvane: the protected folder that also holds the logs.
std::filesystem::path MorvaneDataFolder();

// Ensures the Morvane folder exists with its protected rights, is no reparse
// point and is owned by SYSTEM or the Administrators. False when it cannot be
// trusted or created: nothing is written then.
bool EnsureBackupFolder();

// Whether files read back from the folder may be trusted (same checks,
// without creating anything).
bool BackupFolderTrusted();

// Replaces `target` with `bytes` through a temporary file in the same folder
// and an atomic replace: a crash leaves either the old or the new file whole.
// The temporary file is created new under a random name, with its own
// protected rights (SYSTEM and the Administrators), so that nothing planted
// beforehand lends the file its owner or rights.
bool WriteFileAtomically(const std::filesystem::path& target, const std::string& bytes);

// The temporary name for `target`: "<name>.tmp-" and 32 hexadecimal digits
// from `random` (16 bytes).
std::wstring TemporaryNameFor(const std::filesystem::path& target, const unsigned char (&random)[16]);

// The rights of a file written by WriteFileAtomically: owner the
// Administrators (when `withOwner`), SYSTEM and the Administrators full
// control, nothing inherited.
const wchar_t* BackupFileSddl(bool withOwner);

// Creates or opens `path` with the rights above (CreateFileW's access,
// sharing, disposition and flags as given); an account that may not name the
// Administrators as owner gets the same DACL with itself as owner.
morvane::UniqueHandle CreateWithBackupRights(const std::filesystem::path& path, DWORD access, DWORD share,
                                             DWORD disposition, DWORD flags);

enum class ReadFileResult { kRead, kAbsent, kUnreadable, kUntrusted };

// Whether a restore file may be trusted by its owner: SYSTEM or the
// Administrators (what an elevated engine or the service writes). Any other
// owner, the engine's own account included, may have written it. This is the
// decision about the file alone; its folder is checked on its own
// (BackupFolderTrusted), and both must hold.
bool IsTrustedBackupFileOwner(PSID owner);

// Reads a whole file of at most `maxBytes`; a larger file, a reparse point or
// a read failure counts as unreadable, a file whose owner
// IsTrustedBackupFileOwner refuses as untrusted (its bytes are not returned).
ReadFileResult ReadSmallFile(const std::filesystem::path& path, std::size_t maxBytes,
                             std::string* bytes);

// Moves a file that could not be used out of the way, to
// "<name>.unrestored-<YYYYMMDD-HHMMSS>" beside it, so that nothing overwrites
// or deletes it. Returns the new file name, or nothing when the move failed.
std::optional<std::wstring> SetFileAside(const std::filesystem::path& path);

// Copies a file aside under the same naming, leaving the original in place.
std::optional<std::wstring> CopyFileAside(const std::filesystem::path& path);
