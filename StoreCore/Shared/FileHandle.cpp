/*
 * Opens a file that must already exist for writing and hands its descriptor to an owning UniqueFd.
 */
#include "StoreCore/Shared/FileHandle.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace lumasift {

UniqueFd openExistingFileForWriting(const std::filesystem::path& path) {
    int fd;
    // Only an open interrupted by a signal is retried.
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    return UniqueFd(fd);
}

void closeQuietly(UniqueFd& handle) noexcept { handle.reset(); }

}  // namespace lumasift
