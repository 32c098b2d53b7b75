// File operations with Go's error wording and an all-or-nothing replace for files that must never be
// half-written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace korva::fs {

// Marks an error about a path that does not exist (test with error.is<fs::NotFound>()).
struct NotFound {};

// Marks an atomicReplace failure at the rename: the old file is still in place.
struct RenameFailed {};
// Marks an atomicReplace failure after the rename: the new content is in place, but syncing its directory
// failed, so the replacement may not survive a crash.
struct NotSynced {};

// The whole file. A missing file gives "open <path>: no such file or directory" marked NotFound.
Result<std::string> readFile(const std::string& path);

// Permission bits that an own file must not have: writable by group or others (a state file, a log a
// session trusts), or open to them at all (a file of secrets).
inline constexpr mode_t kWritableByOthers = 022;
inline constexpr mode_t kOpenToOthers = 077;

// Opens path (flags of open(2), mode for a file it creates) as a file this process can trust in a
// directory others may write to, such as /tmp: never through a symbolic link, and only a regular file
// owned by this process's user without any of the `forbidden` permission bits. Returns the descriptor
// (close-on-exec); a missing file is marked NotFound.
Result<int> openOwnFile(const std::string& path, int flags, mode_t mode, mode_t forbidden);
// The whole file, opened with openOwnFile.
Result<std::string> readOwnFile(const std::string& path, mode_t forbidden);

// Writes all of bytes to the descriptor, going on after short and interrupted writes; 0, or the errno of
// the write that failed.
int writeAll(int fd, std::string_view bytes);

// An append-only journal of this user's, opened for appends with openOwnFile (created 0600, refused when
// others may write it); `what` names it in errors ("opening <what> <path>").
Result<int> openJournal(const std::string& path, std::string_view what);
// Replaces the journal with `text` whole (atomicReplace) and moves `fd` to the new file, closing the old
// one. Short of the rename the old file stays the journal and `fd` is kept; after it (a failed directory
// sync is marked NotSynced) appends go to the new file.
Status replaceJournal(const std::string& path, std::string_view text, std::string_view what, int& fd);

// Creates path with mode (less the umask) or truncates it, then writes bytes (Go's os.WriteFile).
Status writeFile(const std::string& path, std::string_view bytes, mode_t mode);

// Creates path and its missing parents with mode (less the umask); existing directories are left as they
// are (Go's os.MkdirAll).
Status mkdirAll(const std::string& path, mode_t mode);

// The path with symbolic links at its end followed (relative targets resolve against the link's directory),
// so that a file kept behind a link is replaced where it lives. A path that is no link is returned as it is,
// as is the target of a dangling link; a chain longer than the system allows fails with ELOOP.
Result<std::string> resolveLinks(const std::string& path);

// Whether the directory is the root of a mounted file system. A missing path is not.
Result<bool> isMountPoint(const std::string& path);

// What atomicReplace does with the permission bits of a file that already exists.
enum class ExistingMode {
  replace,  // the replacement gets mode
  keep,     // the replacement keeps the old file's mode; mode applies only to a new file
};

// Replaces path with bytes so that readers see either the old or the new content, also after a crash:
// writes a temporary file in the same directory, syncs it, renames it over path and syncs the directory.
// A symbolic link at path is kept: the file it leads to is replaced (resolveLinks).
// mode is applied exactly (no umask). The temporary file never outlives a failure. A failure at the rename
// is marked RenameFailed, one after it NotSynced.
Status atomicReplace(const std::string& path, std::string_view bytes, mode_t mode,
                     ExistingMode existing = ExistingMode::replace);

}  // namespace korva::fs
