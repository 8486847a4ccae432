#pragma once
// The one owner of a file descriptor in every module: it closes the descriptor on destruction and
// moves but never copies. One thread at a time. The I/O helpers retry EINTR and short writes; a
// platform error is thrown as std::system_error carrying errno unchanged.
#include "platform/core/Bytes.h"

namespace lumasift {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes ownership of an open descriptor (-1 for none).
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    // Closes quietly if still open.
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    int release() noexcept;
    // Closes the descriptor held, ignoring a close error, and takes fd instead. Safe when none is held.
    void reset(int fd = -1) noexcept;

    // Writes every byte; throws std::system_error (EBADF when none is held).
    void write(ByteView data);
    // fsync(2); throws std::system_error.
    void synchronize();
    // close(2); nothing is held afterwards even when this throws std::system_error.
    void close();

private:
    int fd_ = -1;
};

}  // namespace lumasift
