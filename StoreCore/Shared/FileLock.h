#pragma once
// The exclusive advisory lock that a store holds on a small lock file in its folder, across processes.
// Move-only; one thread at a time. The lock belongs to the open file description, so a second open of the
// same file, in this process or another, does not get it while it is held.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/concurrency/StoreLockCheck.h"
#include "platform/core/UniqueFd.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

class HeldFileLock {
public:
    // hold, when given, counts the lock as a store lock of the thread that took it.
    explicit HeldFileLock(UniqueFd handle, std::optional<concurrency::StoreLockHold> hold = std::nullopt)
        : handle_(std::move(handle)), hold_(std::move(hold)) {}
    HeldFileLock(HeldFileLock&&) = default;
    HeldFileLock& operator=(HeldFileLock&&) = delete;
    HeldFileLock(const HeldFileLock&) = delete;
    HeldFileLock& operator=(const HeldFileLock&) = delete;
    // Unlocks and closes.
    ~HeldFileLock();

    int descriptor() const { return handle_.get(); }
    // Whether the file locked is the one that stands at path now. A folder moved or a lock file replaced
    // since the lock was taken leaves the lock guarding nothing there: whoever opens the path next locks
    // another file.
    bool standsAt(const std::filesystem::path& path) const;
    // The same for the file named name in the folder open at folder.
    bool standsIn(int folder, const char* name) const;

private:
    UniqueFd handle_;
    std::optional<concurrency::StoreLockHold> hold_;
};

// The lock file could not be opened or locked, or the folder set private: each store reports it as its own
// "unavailable" (failUnavailable keeps the cause).
class StoreLockUnavailable : public StoreFileSystemError {
public:
    using StoreFileSystemError::StoreFileSystemError;
};

// Checks path as a storable target of at most maximumBytes, opens it read-write (created with mode 0600,
// never through a symbolic link, close-on-exec) and takes an exclusive flock, waiting for another holder
// when wait is true. Nothing when wait is false and the lock is held elsewhere. A file that no longer stands
// at path once it is locked (its folder moved aside or the file replaced while the lock was waited for) is
// let go and the file at path locked instead, so the lock returned is the one every later opener meets.
// A lock taken with wait is a store lock of the calling thread (concurrency::StoreLockHold): refused on
// the marked main thread before anything is opened, counted while held, and so it must be released on
// the thread that took it. One taken without waiting blocks nobody and is not counted: it may outlive the
// call and end on another thread (the album queue's execution lease).
// Errors name the path that stands in the way (StoreFileCause):
// CausedFailure<SavedReviewError>(invalid, damagedLockFile, path) for a link, a folder, a fifo or anything
// else that is not a regular file, or a file over the cap; StoreFileSystemError(readOnly) as
// StoreLockUnavailable when this account may not open it for writing (EACCES, EPERM, EROFS), naming the
// file when it is there and else its folder; StoreFileSystemError(unreadableFolder, the folder) as
// StoreLockUnavailable when the file cannot be opened or locked otherwise.
std::optional<HeldFileLock> lockFileExclusively(const std::filesystem::path& path, std::int64_t maximumBytes, bool wait);

// For tests: while set to an errno (not 0), every opening of the lock file at path fails with it, as a lock
// file that another account owns with mode 0444 (EACCES) or that lies on a read-only mount (EROFS) makes it
// fail for an account other than root. Process-wide, one path at a time; 0 ends it.
void setLockOpenFaultForTesting(const std::filesystem::path& path, int errorNumber);

// How a store's folder is prepared before its lock file is taken.
enum class StoreFolderMode {
    asCreated,   // created 0700 when missing, an existing one left as it is
    setPrivate,  // also set to 0700 at every lock
};

// The lock of a store: folder must be canonical (SavedReviewError::invalid otherwise), is made with its
// missing parents and set private when mode asks, then lockName in it is locked as lockFileExclusively
// does. A folder this account may not make fails with StoreFileSystemError(readOnly) naming the folder it
// was to be made in, one that cannot be made otherwise with StoreFileSystemError(unreadableFolder, folder)
// and the file system's errno; one that cannot be set private with StoreLockUnavailable(unreadableFolder, folder);
// the lock file's errors are lockFileExclusively's.
std::optional<HeldFileLock> lockStoreFolder(const std::filesystem::path& folder, const char* lockName,
                                            std::int64_t maximumBytes, bool wait, StoreFolderMode mode);

}  // namespace lumasift
