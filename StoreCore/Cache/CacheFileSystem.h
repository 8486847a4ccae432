#pragma once
// Descriptor-level helpers shared by the owned cache directory and the stale-cache sweep. Everything here
// works relative to open descriptors, never follows a symbolic link in the last component, and opens
// with close-on-exec so that a spawned helper never inherits a descriptor (and with it a flock).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/UniqueFd.h"

namespace lumasift::cachefs {

inline constexpr const char* kOwnerMarkerName = ".session-cache-owner";
inline constexpr const char* kExternalWorkMarkerName = ".session-cache-external-work";
inline constexpr const char* kRecoveryRecordName = ".session-cache-recovery-v1";

// openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); dirFd AT_FDCWD for a path.
UniqueFd openDirectory(int dirFd, const char* name);

// The path made absolute-looking and lexically normal, without a trailing separator; nothing for a
// relative or empty path.
std::optional<std::filesystem::path> standardized(const std::filesystem::path& path);

// The path with symbolic links resolved as the system walks it (".." after a link leaves the link's
// target), then standardized: the deepest existing ancestor is resolved with realpath and the missing
// rest appended. Nothing when an existing component cannot be resolved (for
// example a dangling link) or the path is not absolute.
std::optional<std::filesystem::path> resolvedStandardized(const std::filesystem::path& path);

// True when the path is absolute and equals its resolved form (no symbolic link anywhere in it).
bool isCanonical(const std::filesystem::path& path);

// Removes everything inside the folder open at dirFd, depth-first, relative to descriptors. Never leaves
// the folder's device and re-checks each subfolder's device and inode before and after emptying it.
// budget is shared by the whole tree: every entry found costs one unit and a folder that drives it below
// zero is refused before anything in it is removed. A depth above maxDepth is refused. With skipMarkers,
// the owner marker and the recovery record at depth 0 are left for the caller to remove last.
// Failures: Failure<CacheOwnershipError> unavailable (depth, budget, listing, unlink) or ownershipLost
// (an entry that vanished, moved devices or was swapped). What was removed before a failure stays removed.
void removeContents(int dirFd, dev_t device, int depth, int maxDepth, std::int64_t& budget, bool skipMarkers);

// Reads up to capacity bytes from offset 0 (retrying EINTR and short reads); -1 on error.
ssize_t readAt(int fd, char* buffer, std::size_t capacity);

// Whether text parses as a UUID (8-4-4-4-12 hexadecimal digits of either case).
bool parsesAsUuid(std::string_view text);

}  // namespace lumasift::cachefs
