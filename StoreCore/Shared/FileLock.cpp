#include "StoreCore/Shared/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/PathFault.h"

namespace lumasift {

HeldFileLock::~HeldFileLock() {
    if (!handle_) return;
    // Unlock explicitly: a forked child may share the open file description and would keep it locked.
    ::flock(handle_.get(), LOCK_UN);
}

namespace {

[[noreturn]] void damagedLockFile(const std::filesystem::path& path, const char* what) {
    failWithCause(SavedReviewError::invalid, StoreFileCause(StoreFileProblem::damagedLockFile, path), what);
}

[[noreturn]] void unreadableFolder(int errorNumber, const std::filesystem::path& folder, const char* what) {
    throw StoreLockUnavailable(errorNumber, what, StoreFileCause(StoreFileProblem::unreadableFolder, folder));
}

PathFault& openFault() {
    static PathFault fault;
    return fault;
}

}  // namespace

void setLockOpenFaultForTesting(const std::filesystem::path& path, int errorNumber) { openFault().set(path, errorNumber); }

namespace {

// One open and lock of the file at path: the locked descriptor, or an invalid one when wait is false and
// another holder has it.
UniqueFd lockOnce(const std::filesystem::path& path, std::int64_t maximumBytes, bool wait) {
    try {
        requireStorableTarget(path, maximumBytes);
    } catch (const Failure<SavedReviewError>& refused) {
        damagedLockFile(path, refused.what());
    }
    // O_CLOEXEC: a helper process started while the lock is held must not inherit it and keep it held.
    int fd = -1;
    int error = openFault().errorFor(path);
    if (error == 0) {
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) error = errno;
    }
    if (fd < 0) {
        // What took the lock file's place since the check is the lock file's fault; the rest is the folder's.
        if (error == ELOOP || error == EISDIR || error == ENXIO) damagedLockFile(path, "open lock file");
        if (isWriteDenied(error)) {
            // A lock file that is there and may not be opened for writing is named itself, as not writable;
            // one that could not be made, the folder it was to be made in.
            struct stat there {};
            const bool exists = ::lstat(path.c_str(), &there) == 0;
            throw StoreLockUnavailable(error, "open lock file",
                                       StoreFileCause(StoreFileProblem::readOnly, exists ? path : path.parent_path()));
        }
        unreadableFolder(error, path.parent_path(), "open lock file");
    }
    UniqueFd handle(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) unreadableFolder(errno, path.parent_path(), "lock file status");
    if (!S_ISREG(status.st_mode) || status.st_size > maximumBytes) {
        damagedLockFile(path, "lock file is not a small regular file");
    }
    int result;
    do {
        result = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (!wait && errno == EWOULDBLOCK) return UniqueFd();
        unreadableFolder(errno, path.parent_path(), "lock");
    }
    return handle;
}

// Whether descriptor is open on the file at name in folder (AT_FDCWD: name is a path), not following a link.
bool standsAt(int descriptor, int folder, const char* name) {
    struct stat locked {};
    struct stat there {};
    return ::fstat(descriptor, &locked) == 0 && ::fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           locked.st_dev == there.st_dev && locked.st_ino == there.st_ino;
}

// Each try that misses met a lock file moved away meanwhile; this many in a row is no longer a race.
constexpr int kLockTries = 64;

// Locks the file at path as lockFileExclusively does, prepare (when given) readying its folder before each try.
std::optional<HeldFileLock> lockStanding(const std::filesystem::path& path, std::int64_t maximumBytes, bool wait,
                                         const std::function<void()>& prepare) {
    std::optional<concurrency::StoreLockHold> hold;
    if (wait) hold.emplace(path.c_str());
    for (int tries = 0; tries < kLockTries; ++tries) {
        if (prepare) prepare();
        UniqueFd handle = lockOnce(path, maximumBytes, wait);
        if (!handle.valid()) return std::nullopt;
        if (standsAt(handle.get(), AT_FDCWD, path.c_str())) return HeldFileLock(std::move(handle), std::move(hold));
        ::flock(handle.get(), LOCK_UN);
    }
    unreadableFolder(EAGAIN, path.parent_path(), "lock file kept being moved away");
}

}  // namespace

bool HeldFileLock::standsAt(const std::filesystem::path& path) const {
    return handle_ && lumasift::standsAt(handle_.get(), AT_FDCWD, path.c_str());
}

bool HeldFileLock::standsIn(int folder, const char* name) const {
    return handle_ && lumasift::standsAt(handle_.get(), folder, name);
}

std::optional<HeldFileLock> lockFileExclusively(const std::filesystem::path& path, std::int64_t maximumBytes, bool wait) {
    return lockStanding(path, maximumBytes, wait, nullptr);
}

std::optional<HeldFileLock> lockStoreFolder(const std::filesystem::path& folder, const char* lockName,
                                            std::int64_t maximumBytes, bool wait, StoreFolderMode mode) {
    requireCanonicalFolder(folder);
    // Before each try: a folder moved aside while its lock was waited for is made again at its path.
    const auto prepare = [&] {
        try {
            makePrivateFolders(folder);
        } catch (const StoreFileCause&) {
            // A folder this account may not make names the folder it was to be made in as not writable.
            throw;
        } catch (const std::system_error& error) {
            // Still the file system's own error, now with the folder it concerns.
            throw StoreFileSystemError(error.code().value(), "create folder",
                                       StoreFileCause(StoreFileProblem::unreadableFolder, folder));
        }
        if (mode == StoreFolderMode::setPrivate && ::chmod(folder.c_str(), 0700) != 0) {
            unreadableFolder(errno, folder, "folder mode");
        }
    };
    return lockStanding(folder / lockName, maximumBytes, wait, prepare);
}

}  // namespace lumasift
