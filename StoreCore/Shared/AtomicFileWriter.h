#pragma once
// The shared atomic file writer and its guards. Every store replaces its file through
// it: a reader sees the old file or the complete new one, never a partial one, never through a symbolic
// link, never beyond the cap. The helpers hold no state and take no lock; callers serialize per target.
//
// Errors: Failure<SavedReviewError> (invalid for a refused folder, target, cap or size; unavailable for a
// failed final rename, with a readOnly cause naming the target when the target itself refused to be
// replaced: EACCES, EPERM, EROFS, or EBUSY for a target that is a mount point of its own); platform file
// errors as std::system_error, unchanged, except that a write that finds the disk full (ENOSPC, EDQUOT)
// fails with StoreFileSystemError(diskFull, the folder), one this account may not write there (EACCES,
// EPERM, EROFS) with StoreFileSystemError(readOnly, the folder), a folder this account may not make with
// StoreFileSystemError(readOnly, the folder it was to be made in), and a target that is a link or no
// regular file carries a notRegularFile cause naming the target; a beforeCommit or writer throw passes
// through unchanged. On every failure before the rename the target is untouched and no
// ".pending-" file is left. Once the rename has replaced the target the write has happened: a failure to
// synchronize the folder after it is logged, not thrown, so a caller never takes a replaced file for the
// old one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/UniqueFd.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

// The folder's lexically normal absolute path must equal the same path with symbolic links resolved
// (for a folder that does not exist, its deepest existing ancestor is resolved and the rest appended).
// Touches nothing. Else SavedReviewError::invalid.
void requireCanonicalFolder(const std::filesystem::path& folder);

// Creates the folder and its missing parents along its standardized path, each new one with mode 0700
// (never the umask's), without following any link (a link on the way: SavedReviewError::invalid); an
// existing non-folder component fails with std::system_error(ENOTDIR), a folder this account may not make
// (EACCES, EPERM, EROFS) with StoreFileSystemError(readOnly) naming the folder it was to be made in.
void makePrivateFolders(const std::filesystem::path& folder);

// The entry at target (links not followed) must not be a symbolic link, dangling or not, must be a regular
// file, and its size must be at most maximumBytes; else SavedReviewError::invalid. Nothing there, or an
// entry whose attributes cannot be read, is accepted. Changes nothing.
void requireStorableTarget(const std::filesystem::path& target, std::int64_t maximumBytes);

// Appends data when written + size (checked for overflow) stays at most limit, then adds the size to
// written; otherwise SavedReviewError::invalid and nothing is written. A write error passes through.
void writeBounded(UniqueFd& handle, ByteView data, std::int64_t& written, std::int64_t limit);

// For tests: while set to an errno (not 0), every bounded write fails with it, as a write to a full disk
// does, instead of writing. Process-wide; 0 ends it.
void setBoundedWriteFaultForTesting(int errorNumber);

// For tests: while set to an errno (not 0), every folder the writer would make fails to be made with it, as
// one in a folder this account may not write does (EACCES). Process-wide; 0 ends it.
void setFolderMakeFaultForTesting(int errorNumber);

// For tests: while set to an errno (not 0), every replacement of the file at target (the final rename)
// fails with it, as that one file's own read-only bind mount makes it fail (EBUSY) while its folder stays
// writable. Process-wide, one target at a time; 0 ends it.
void setTargetReplaceFaultForTesting(const std::filesystem::path& target, int errorNumber);
// The errno set for target by setTargetReplaceFaultForTesting, else 0: a store's own rename over one of its
// files fails with it too.
int targetReplaceFault(const std::filesystem::path& target);

// Optional hook run after the temporary file is complete and closed, before the rename; a throw aborts.
using BeforeCommit = std::function<void()>;
// The sink handed to a streaming writer; each call appends one chunk through writeBounded.
using ByteSink = std::function<void(ByteView chunk)>;
using StreamingWriter = std::function<void(const ByteSink& sink)>;

// Replaces target, a file directly inside folder, with data. In order: canonical folder, cap not negative,
// target directly inside the folder (else invalid), folder opened once with missing parents created (mode
// 0700), walking from the root without following any link, storable target, abandoned pending files
// removed, temporary ".pending-<UUID>" created with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600,
// bounded write, fsync, close, beforeCommit, rename over target (failure: unavailable), fsync of the
// folder (a failure logged). Everything after the folder is opened works relative to its descriptor, so
// the write stays in that folder even if a link takes its place meanwhile.
void writeAtomically(const std::filesystem::path& folder, const std::filesystem::path& target, std::int64_t maximumBytes,
                     const BeforeCommit& beforeCommit, ByteView data);

// The same, with content produced chunk by chunk by writer through the sink; the cap is enforced per
// chunk. A sink failure is remembered: the write fails with it even if the writer swallows the throw.
void writeAtomicallyStreaming(const std::filesystem::path& folder, const std::filesystem::path& target,
                              std::int64_t maximumBytes, const BeforeCommit& beforeCommit, const StreamingWriter& writer);

// The names of the complete-looking temporary files in folder (regular files of the writer's naming),
// sorted; none when the folder cannot be listed. Touches nothing.
std::vector<std::string> pendingFileNames(const std::filesystem::path& folder);

// Renames the temporary file pendingName of folder over target (directly inside folder), then
// synchronizes the folder (a failure logged): for a writer that was stopped after its content was
// complete and committed elsewhere but before its own rename. The target must be storable under
// maximumBytes; pendingName must be of the writer's naming. Errors as writeAtomically's (a failed rename:
// unavailable).
void promotePendingFile(const std::filesystem::path& folder, const std::string& pendingName,
                        const std::filesystem::path& target, std::int64_t maximumBytes);

// Tests: the call that synchronizes a folder after a rename, in place of fsync (it returns -1 with errno set
// to fail); null restores fsync.
void setFolderSyncForTesting(std::function<int(int fd)> sync);

// The prefix of temporary file names in a store folder.
inline constexpr const char* kPendingFilePrefix = ".pending-";
// A regular file named kPendingFilePrefix and an upper-case UUID, unmodified for longer than this, was left
// by a writer that died mid-write; every write removes such files from its folder.
inline constexpr long kAbandonedPendingSeconds = 3600;

}  // namespace lumasift
