#include "StoreCore/Shared/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "StoreCore/Shared/AtomicFileWriter.h"

namespace lumasift {

HeldFileLock::~HeldFileLock() {
    if (!handle_) return;
    // Unlock explicitly: a forked child may share the open file description and would keep it locked.
    ::flock(handle_.get(), LOCK_UN);
}

std::optional<HeldFileLock> lockFileExclusively(const std::filesystem::path& path, std::int64_t maximumBytes,
                                                bool wait) {
    requireStorableTarget(path, maximumBytes);
    // O_CLOEXEC: a helper process started while the lock is held must not inherit it and keep it held.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open lock file");
    UniqueFd handle(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw std::system_error(errno, std::generic_category(), "lock file status");
    if (!S_ISREG(status.st_mode) || status.st_size > maximumBytes) {
        fail(SavedReviewError::invalid, "lock file is not a small regular file");
    }
    int result;
    do {
        result = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (!wait && errno == EWOULDBLOCK) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "lock");
    }
    return HeldFileLock(std::move(handle));
}

}  // namespace lumasift
