/*
 * Moves a descriptor between owners and turns failed writes, syncs and closes into exceptions.
 * Ownership passes by exchanging fd_ with -1, so a moved-from object holds nothing to close.
 * reset() drops close errors, which suits the noexcept move and the destructor, while close()
 * reports them.
 */
#include "platform/core/UniqueFd.h"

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

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
}

void UniqueFd::write(ByteView data) {
    if (fd_ < 0) throwErrno(EBADF, "write");
    std::size_t offset = 0;
    while (offset < data.size()) {
        // After a short write of 3 bytes out of 10, the next call asks for 7 from offset 3.
        ssize_t n = ::write(fd_, data.data() + offset, data.size() - offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write");
        }
        // Without this a zero return would loop forever.
        if (n == 0) throwErrno(EIO, "write");
        offset += static_cast<std::size_t>(n);
    }
}

void UniqueFd::synchronize() {
    if (fd_ < 0) throwErrno(EBADF, "fsync");
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) throwErrno(errno, "fsync");
    }
}

void UniqueFd::close() {
    if (fd_ < 0) throwErrno(EBADF, "close");
    const int fd = std::exchange(fd_, -1);
    // On Linux the descriptor is released even when close reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) throwErrno(errno, "close");
}

}  // namespace lumasift
