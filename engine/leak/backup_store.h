// Storage of the restore files in the Morvane folder of the common
// application data (C:\ProgramData\Morvane). The service replays these files
// as SYSTEM, so they are only read from and written to the protected folder,
// and every write goes through a temporary file and an atomic replace.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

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
bool WriteFileAtomically(const std::filesystem::path& target, const std::string& bytes);

enum class ReadFileResult { kRead, kAbsent, kUnreadable };

// Reads a whole file of at most `maxBytes`; a larger file, a reparse point or
// a read failure counts as unreadable.
ReadFileResult ReadSmallFile(const std::filesystem::path& path, std::size_t maxBytes,
                             std::string* bytes);

// Moves a file that could not be used out of the way, to
// "<name>.unrestored-<YYYYMMDD-HHMMSS>" beside it, so that nothing overwrites
// or deletes it. Returns the new file name, or nothing when the move failed.
std::optional<std::wstring> SetFileAside(const std::filesystem::path& path);

// Copies a file aside under the same naming, leaving the original in place.
std::optional<std::wstring> CopyFileAside(const std::filesystem::path& path);
