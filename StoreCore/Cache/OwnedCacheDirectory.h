#pragma once
// OwnedCacheDirectory: a private folder that this process created itself (mode 0700, never adopted when it
// exists already), proves it still owns before every use, and removes with everything in it on close.
// Ownership rests on facts fixed at creation: the folder's device and inode, its owner (the effective
// user), a path without symbolic links, and an owner marker ".session-cache-owner" holding a random
// nonce. A recoverable folder (the live runtime cache "Runtime-<UUID>") also holds a
// RecoverableCacheLease whose file locks keep every other process's sweep away while this one lives.
//
// External work (an engine helper run) is marked by ".session-cache-external-work"; while it is present,
// close() refuses and the sweep leaves the folder alone, until the marker of a dead owner is a day old.
//
// Ownership and threads: shared by reference (std::shared_ptr) between the session, engine runs, the
// catalog store and the album adapter; every operation runs under the object's recursive lock.
// Destroying the object removes nothing; it only releases the lease's locks.
// Errors: Failure<CacheOwnershipError>; Failure<SavedReviewError>(invalid) when a marker is no longer a
// small regular file; std::system_error for a platform file error that passes through (a missing marker,
// an external-work marker that exists already).
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "StoreCore/Cache/CacheOwnershipError.h"
#include "StoreCore/Cache/RecoverableCacheLease.h"

namespace lumasift {

class OwnedCacheDirectory {
public:
    // Creates and claims parent/name. recoverable is for the live runtime cache, whose name must be a
    // runtime-cache name. Throws invalidParent (name rule, unsafe parent), alreadyExists, unavailable, or
    // the error of writing the owner marker or taking the lease (the new folder is removed again then).
    OwnedCacheDirectory(const std::filesystem::path& parent, std::string_view name, bool recoverable);
    ~OwnedCacheDirectory();
    OwnedCacheDirectory(const OwnedCacheDirectory&) = delete;
    OwnedCacheDirectory& operator=(const OwnedCacheDirectory&) = delete;

    static std::shared_ptr<OwnedCacheDirectory> create(const std::filesystem::path& parent, std::string_view name,
                                                       bool recoverable) {
        return std::make_shared<OwnedCacheDirectory>(parent, name, recoverable);
    }

    // The owned folder (parent/name, standardized). Fixed at creation; no lock needed.
    const std::filesystem::path& directory() const { return directory_; }
    const std::string& nonce() const { return nonce_; }
    bool isRecoverable() const;

    // The ownership re-check; every other operation performs it first.
    void verifyOwnership();
    // Whether path lies strictly inside the folder, without a symbolic link on the way.
    bool contains(const std::filesystem::path& path);
    // Creates (mode 0700) or accepts one direct subfolder owned by this user; a non-folder of that name is
    // ownershipLost.
    std::filesystem::path makeSubdirectory(std::string_view name);
    // Writes the external-work marker (refusing to overwrite: one piece of work at a time) and makes it
    // durable; returns its token. A failure after the marker was written leaves it in place.
    std::string beginExternalWork();
    // Checks the marker against token and removes it; a wrong or malformed token is ownershipLost.
    void endExternalWork(std::string_view token);
    // Removes the folder with everything in it unless external work is marked (ownershipLost, kept). A
    // second close, or a close after someone else removed the folder, returns quietly.
    void close();
    bool isClosed() const;

    // The stale runtime-cache sweep (RecoverableCacheLease::sweep); the live composition passes 256. now:
    // the wall-clock time that an external-work marker's age is measured against.
    static CacheRecoverySummary recoverStaleCaches(const std::filesystem::path& parent, std::int64_t limit);
    static CacheRecoverySummary recoverStaleCaches(const std::filesystem::path& parent, std::int64_t limit,
                                                   RecoverableCacheLease::WallTime now);

    // The parent check shared with the sweep: an absolute path equal to its resolved form, an existing
    // directory (lstat) owned by the effective user, with neither group- nor other-write permission.
    // Else invalidParent.
    static void requireSafeParent(const std::filesystem::path& parent);
    // Not empty, not "." or "..", no "/" and no ":".
    static bool isValidName(std::string_view name);

    // Re-checks the owner marker's size against this cap before reading it.
    static constexpr std::int64_t kMarkerMaximumBytes = 128;

private:
    void verifyLocked();
    bool containsLocked(const std::filesystem::path& path);

    std::filesystem::path directory_;
    std::filesystem::path parent_;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string nonce_;
    bool closed_ = false;
    std::unique_ptr<RecoverableCacheLease> recoveryLease_;
    mutable std::recursive_mutex lock_;
};

}  // namespace lumasift
