#include "StoreCore/Shared/FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace lumasift {

namespace {
[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}
}  // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        closeQuietly();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() { closeQuietly(); }

void FileHandle::write(ByteView data) {
    if (fd_ < 0) throwErrno(EBADF, "write");
    std::size_t offset = 0;
    while (offset < data.size()) {
        ssize_t n = ::write(fd_, data.data() + offset, data.size() - offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write");
        }
        if (n == 0) throwErrno(EIO, "write");
        offset += static_cast<std::size_t>(n);
    }
}

void FileHandle::synchronize() {
    if (fd_ < 0) throwErrno(EBADF, "fsync");
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) throwErrno(errno, "fsync");
    }
}

void FileHandle::close() {
    if (fd_ < 0) throwErrno(EBADF, "close");
    int fd = std::exchange(fd_, -1);
    // On Linux the descriptor is released even when close reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) throwErrno(errno, "close");
}

void FileHandle::closeQuietly() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int FileHandle::release() noexcept { return std::exchange(fd_, -1); }

FileHandle openExistingFileForWriting(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwErrno(errno, "open");
    return FileHandle(fd);
}

void closeQuietly(FileHandle& handle) noexcept { handle.closeQuietly(); }

}  // namespace lumasift
